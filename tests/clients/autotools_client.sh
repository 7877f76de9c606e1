#!/usr/bin/env bash
# An autoconf/automake/libtool project cross-configured for MIPS64 with the
# wrappers as AR, RANLIB and NM by the manual page's command: configure must
# take them as the archiver and the BSD name lister, libtool must archive
# with them and list the library's symbols for the program's
# preloaded-symbol table (-dlpreopen).
. "$(dirname "$0")/lib.sh"
need autoreconf automake libtoolize make groff
start_test autotools
project autotools "$work/src"
bin="$tree/bin"
step autoreconf bash -c "cd '$work/src' && autoreconf -fi"
# The manual page's command, in the source directory.
run_documented "$work/src" configure "./configure"

expect_line() {  # expect_line REGEX WHAT : a line of configure's output
  grep -Eq "$1" "$work/configure.log" || { cat "$work/configure.log" >&2; fail "$2"; }
  ok "$2"
}
expect_line "^checking the archiver \($bin/tov-ar\) interface\.\.\. ar$" "configure: the archiver is tov-ar"
expect_line "^checking for BSD- or MS-compatible name lister \(nm\)\.\.\. $bin/tov-nm$" \
  "configure: the name lister is tov-nm"
expect_line "^checking the name lister \($bin/tov-nm\) interface\.\.\. BSD nm$" "configure: tov-nm is a BSD nm"
expect_line "^checking command to parse $bin/tov-nm output from .* object\.\.\. ok$" \
  "configure: libtool can parse tov-nm's listing of an LTO object"
for v in "AR=\"$bin/tov-ar\"" "RANLIB=\"$bin/tov-ranlib\"" "NM=\"$bin/tov-nm\""; do
  check "the generated libtool has $v" grep -qxF "$v" "$work/src/libtool"
done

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
step build env PATH="$work/shim:$PATH" make -C "$work/src" V=1
check "libtool archived libdemo.a with tov-ar" \
  grep -Eq "^libtool: link: $bin/tov-ar c[a-z]* \.libs/libdemo\.a " "$work/build.log"
check "libtool indexed libdemo.a with tov-ranlib" \
  grep -Eq "^libtool: link: $bin/tov-ranlib \.libs/libdemo\.a" "$work/build.log"
check "libtool compiled with -flto, from CC" \
  grep -Eq "^libtool: compile: +clang --target=[^ ]+ -flto .*-c .*vec\.c" "$work/build.log"
check_index "$work/src/.libs/libdemo.a" vec_dot vec_scale str_words
check "the program linked against the archive" test -f "$work/src/app"
# The symbols libtool extracted with tov-nm for the preloaded-symbol table.
check "libtool made a symbol list for -dlpreopen" test -f "$work/kept/app.nm"
for s in vec_dot vec_scale str_words; do
  check "-dlpreopen: libtool listed $s of the LTO archive" grep -Eq "^[A-Z] $s $s$" "$work/kept/app.nm"
done
