#!/usr/bin/env bash
# A Meson cross build (b_lto) of a project of C and C++ written the common way, through
# the tree's machine-file fragment, from a moved copy of the tree whose root
# line was changed as the fragment says; with the cross and native files of
# docs/integration.md and the manual page's meson setup command.
. "$(dirname "$0")/lib.sh"
need meson ninja groff llvm-ar-14
start_test meson
moved="$work/elsewhere/tc"
moved_tree "$moved"
fragment="$moved/share/tov/$triple.ini"
check "the installed tree holds $triple.ini" test -f "$fragment"
check "the fragment's root line names the installed prefix $tree" grep -qx "tov_root = '$tree'" "$fragment"
# The one-line command of the fragment's own comment, for the new place.
command_line="$(sed -n 's/^#     \(sed -i .*\)$/\1/p' "$fragment")"
[ -n "$command_line" ] || fail "the fragment does not say how to change its root"
command_line="${command_line//\/new\/place/$moved}"
bash -c "$command_line"
check "the documented command rewrote the root: $command_line" grep -qx "tov_root = '$moved'" "$fragment"

project meson "$work/src"
# The machine files as docs/integration.md gives them: fenced blocks whose
# first line names the file.
doc="$cfg_source/docs/integration.md"
doc_block "$doc" "# my-cross.ini" | sed "s/mips64-linux-gnuabi64/$cfg_clang_target/" >"$work/src/my-cross.ini"
doc_block "$doc" "# native.ini" >"$work/src/native.ini"
check "docs/integration.md gives the cross file" grep -q "^c = \['clang', '--target=" "$work/src/my-cross.ini"
check "docs/integration.md gives the native file" grep -qx "ar = 'llvm-ar-14'" "$work/src/native.ini"
run_documented "$work/src" setup "meson setup" "tc='$moved'"
# Both machines' compilers, for C and for C++, are clang's: none is GCC.
compilers_are_clang() {
  local machine lang want
  for machine in host build; do
    for lang in C 'C\+\+'; do
      if [ "$lang" = C ]; then want=clang; else want='clang\+\+'; fi
      grep -Eq "^$lang compiler for the $machine machine: $want( --target=[^ ]+)? \(clang " "$work/setup.log" ||
        { grep "compiler for" "$work/setup.log" >&2; return 1; }
    done
  done
}
check "Meson set up clang and clang++ for the host and the build machine" compilers_are_clang
step build ninja -C "$work/src/build" -v
check "Meson archived with tov-ar of the moved tree" grep -q "$moved/bin/tov-ar " "$work/build.log"
check_index "$work/src/build/libdemo.a" vec_dot vec_scale str_words cxx_twice
check "the program linked against the archive" test -f "$work/src/build/app"
