#!/usr/bin/env bash
# A plain make project whose library is built by make's own archive-member
# rule, with the wrappers given as AR, RANLIB and NM: the manual page's
# command, run as the page shows it. ARFLAGS with U keeps the members'
# dates, which the rule compares: the archive is then up to date after one
# build; with D (dates zeroed) it never is.
#   make_client.sh [old] settings...
# With "old", a Makefile that names the archiver's flags in AR (AR = ar rcu,
# run as $(AR) $@ ...), built by the command docs/integration.md gives for it.
style=""
if [ "${1:-}" = old ]; then
  style=old
  shift
fi
. "$(dirname "$0")/lib.sh"
need make groff
if [ "$style" = old ]; then
  start_test make-old
  project make_old "$work/src"
  run_doc "$work/src" build "$cfg_source/docs/integration.md" "make CC=" 'tov-ar rcu"'
  check "the Makefile's own rule ran tov-ar with the flags given in AR" \
    grep -q "^$tree/bin/tov-ar rcu libdemo.a vec.o words.o$" "$work/build.log"
  check "the Makefile's own rule ran tov-ranlib" grep -q "^$tree/bin/tov-ranlib libdemo.a$" "$work/build.log"
  check_index "$work/src/libdemo.a" vec_dot vec_scale str_words
  check "the program linked against the archive" test -f "$work/src/app"
  exit 0
fi
start_test make
project make "$work/src"
bin="$tree/bin"
run_documented "$work/src" build "make CC="
check "make's archive-member rule ran tov-ar" grep -q "^$bin/tov-ar rvU libdemo.a vec.o" "$work/build.log"
check_index "$work/src/libdemo.a" vec_dot vec_scale str_words
check "the program linked against the archive" test -f "$work/src/app"

# Up to date with U; with D every member is out of date again.
mk() {
  bounded make -C "$work/src" CC="clang --target=$cfg_clang_target" \
    AR="$bin/tov-ar" RANLIB="$bin/tov-ranlib" NM="$bin/tov-nm" "$@"
}
check "ARFLAGS=rvU: make finds the archive up to date" mk -q ARFLAGS=rvU libdemo.a
rm -f "$work/src/libdemo.a"
mk ARFLAGS=rvD libdemo.a >"$work/build-d.log" 2>&1 || { cat "$work/build-d.log"; fail "make with D"; }
check "ARFLAGS=rvD: zero dates, make rebuilds every member" eval '! mk -q ARFLAGS=rvD libdemo.a'
