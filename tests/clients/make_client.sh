#!/usr/bin/env bash
# A plain make project whose library is built by make's own archive-member
# rule, with the wrappers given as AR, RANLIB and NM. ARFLAGS with U keeps
# the members' dates, which the rule compares: the archive is then up to date
# after one build; with D (dates zeroed) it never is.
. "$(dirname "$0")/lib.sh"
need make
start_test make
project make "$work/src"
bin="$tree/bin"
mk() {
  bounded make -C "$work/src" TARGET="$cfg_clang_target" \
    AR="$bin/tov-ar" RANLIB="$bin/tov-ranlib" NM="$bin/tov-nm" "$@"
}
mk ARFLAGS=rvU app >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "make"; }
grep -q "^$bin/tov-ar rvU libdemo.a vec.o" "$work/build.log" ||
  { cat "$work/build.log"; fail "the archive-member rule did not run tov-ar"; }
ok "make's archive-member rule ran tov-ar"
check_index "$work/src/libdemo.a" vec_dot vec_scale str_words
[ -f "$work/src/app" ] || fail "the program was not linked"
ok "the program linked against the archive"

# Up to date with U; with D every member is out of date again.
mk -q ARFLAGS=rvU libdemo.a || fail "make -q: libdemo.a built with ARFLAGS=rvU is not up to date"
ok "ARFLAGS=rvU: make finds the archive up to date"
rm -f "$work/src/libdemo.a"
mk ARFLAGS=rvD libdemo.a >"$work/build-d.log" 2>&1 || { cat "$work/build-d.log"; fail "make with D"; }
if mk -q ARFLAGS=rvD libdemo.a; then fail "with ARFLAGS=rvD make finds zero-dated members up to date"; fi
ok "ARFLAGS=rvD: zero dates, make rebuilds every member"
