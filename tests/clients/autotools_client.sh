#!/usr/bin/env bash
# An autoconf/automake/libtool project cross-configured for MIPS64 with the
# wrappers as AR, RANLIB and NM: configure must take them as the archiver
# and the BSD name lister, libtool must archive with them and list the
# library's symbols for the program's preloaded-symbol table (-dlpreopen).
. "$(dirname "$0")/lib.sh"
need autoreconf automake libtoolize make
start_test autotools
project autotools "$work/src"
bin="$tree/bin"
(cd "$work/src" && bounded autoreconf -fi) >"$work/autoreconf.log" 2>&1 ||
  { cat "$work/autoreconf.log"; fail "autoreconf"; }
mkdir -p "$work/build"
(cd "$work/build" && bounded "$work/src/configure" --host="$cfg_clang_target" \
  CC="clang --target=$cfg_clang_target" CFLAGS="-flto -O2" \
  AR="$bin/tov-ar" RANLIB="$bin/tov-ranlib" NM="$bin/tov-nm") >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" "$work/build/config.log"; fail "configure"; }

expect_line() {  # expect_line REGEX WHAT : a line of configure's output
  grep -Eq "$1" "$work/configure.log" || { cat "$work/configure.log"; fail "$2"; }
  ok "$2"
}
expect_line "^checking the archiver \($bin/tov-ar\) interface\.\.\. ar$" "configure: the archiver is tov-ar"
expect_line "^checking for BSD- or MS-compatible name lister \(nm\)\.\.\. $bin/tov-nm$" \
  "configure: the name lister is tov-nm"
expect_line "^checking the name lister \($bin/tov-nm\) interface\.\.\. BSD nm$" "configure: tov-nm is a BSD nm"
expect_line "^checking command to parse $bin/tov-nm output from .* object\.\.\. ok$" \
  "configure: libtool can parse tov-nm's listing of an LTO object"
for v in "AR=\"$bin/tov-ar\"" "RANLIB=\"$bin/tov-ranlib\"" "NM=\"$bin/tov-nm\""; do
  grep -qxF "$v" "$work/build/libtool" || fail "libtool script lacks $v"
done
ok "the generated libtool uses the three wrappers"

# libtool removes the symbol list of -dlpreopen once the program is linked;
# an rm in front of PATH keeps a copy of it for the check below.
mkdir -p "$work/shim" "$work/kept"
cat >"$work/shim/rm" <<SH
#!/bin/sh
for f in "\$@"; do
  case "\$f" in *.nm) [ -f "\$f" ] && cp "\$f" "$work/kept/" ;; esac
done
exec $(command -v rm) "\$@"
SH
chmod +x "$work/shim/rm"
PATH="$work/shim:$PATH" bounded make -C "$work/build" V=1 >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "make"; }
grep -Eq "^libtool: link: $bin/tov-ar c[a-z]* \.libs/libdemo\.a " "$work/build.log" ||
  { cat "$work/build.log"; fail "libtool did not archive with tov-ar"; }
grep -Eq "^libtool: link: $bin/tov-ranlib \.libs/libdemo\.a" "$work/build.log" ||
  fail "libtool did not index with tov-ranlib"
ok "libtool archived and indexed libdemo.a with the wrappers"
check_index "$work/build/.libs/libdemo.a" vec_dot vec_scale str_words
[ -f "$work/build/app" ] || fail "the program was not linked"
ok "the program linked against the archive"
# The symbols libtool extracted with tov-nm for the preloaded-symbol table.
[ -f "$work/kept/app.nm" ] || fail "libtool made no symbol list for -dlpreopen"
for s in vec_dot vec_scale str_words; do
  grep -Eq "^[A-Z] $s $s$" "$work/kept/app.nm" || { cat "$work/kept/app.nm" >&2; fail "-dlpreopen: no $s"; }
done
ok "-dlpreopen: libtool listed vec_dot, vec_scale and str_words of the LTO archive"
