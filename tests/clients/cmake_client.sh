#!/usr/bin/env bash
# A CMake project of LTO objects cross-built for MIPS64 through the tree's
# CMake settings file, from a moved copy of the tree.
#   cmake_client.sh FORM LTO settings...
# FORM: toolchain (include()d from the toolchain file) or project-include
# (-DCMAKE_PROJECT_INCLUDE_BEFORE=, by the manual page's command); LTO: off (-flto, archived with
# CMAKE_AR), on (CMAKE_INTERPROCEDURAL_OPTIMIZATION, archived with
# CMAKE_C_COMPILER_AR), or project (a project of cmake_minimum_required 3.4
# that sets INTERPROCEDURAL_OPTIMIZATION itself, which CMake would ignore
# under the policies of 3.4).
form="$1"
lto="$2"
shift 2
. "$(dirname "$0")/lib.sh"
need cmake make groff
start_test "cmake-$form-$lto"

moved="$work/elsewhere/tc"
moved_tree "$moved"
settings="$moved/share/tov/$triple.cmake"
check "the installed tree holds $triple.cmake" test -f "$settings"

if [ "$lto" = project ]; then project cmake_old "$work/src"; else project cmake "$work/src"; fi
{
  echo "set(CMAKE_SYSTEM_NAME Linux)"
  echo "set(CMAKE_SYSTEM_PROCESSOR mips64)"
  echo "set(CMAKE_C_COMPILER clang)"
  echo "set(CMAKE_C_COMPILER_TARGET $cfg_clang_target)"
  echo 'set(CMAKE_BUILD_TYPE Release CACHE STRING "")'
  [ "$lto" = off ] && echo 'set(CMAKE_C_FLAGS_INIT "-flto")'
  [ "$lto" = on ] && echo 'set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)'
  [ "$form" = toolchain ] && echo "include(\"$settings\")"
} >"$work/src/mips64.cmake"
if [ "$form" = toolchain ]; then
  step configure bash -c "cd '$work/src' && cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=mips64.cmake"
else
  # The manual page's command, for the moved tree.
  run_documented "$work/src" configure "cmake -S" "tc='$moved'"
fi
build="$work/src/build"
cache="$build/CMakeCache.txt"

# CMake took the wrappers of the moved tree for every archiving variable.
for var in CMAKE_AR CMAKE_C_COMPILER_AR; do
  check "$var is $moved/bin/tov-ar" grep -qx "$var:FILEPATH=$moved/bin/tov-ar" "$cache"
done
for var in CMAKE_RANLIB CMAKE_C_COMPILER_RANLIB; do
  check "$var is $moved/bin/tov-ranlib" grep -qx "$var:FILEPATH=$moved/bin/tov-ranlib" "$cache"
done
check "CMAKE_NM is $moved/bin/tov-nm" grep -qx "CMAKE_NM:FILEPATH=$moved/bin/tov-nm" "$cache"
if [ "$lto" = project ]; then
  no_policy_warning() { ! grep -E "CMP0069|will be ignored" "$work/configure.log"; }
  check "policy CMP0069 set: no warning that INTERPROCEDURAL_OPTIMIZATION is ignored" no_policy_warning
fi

step build cmake --build "$build" -v
# The library was archived and indexed by the wrappers.
check "libdemo.a archived by tov-ar" grep -Eq "^\"?$moved/bin/tov-ar\"? [a-z]+ libdemo\.a " "$work/build.log"
check "libdemo.a indexed by tov-ranlib" grep -Eq "^\"?$moved/bin/tov-ranlib\"? libdemo\.a" "$work/build.log"
# Every member is LLVM bitcode (magic "BC" 0xC0DE), not a plain ELF object.
members_are_bitcode() {
  local d m
  d="$(mktemp -d "$work/members-XXXXXX")"
  (cd "$d" && "$real_ar" --plugin "$plugin" x "$build/libdemo.a") || return 1
  for m in "$d"/*; do
    [ "$(od -An -tx1 -N4 "$m" | tr -d ' \n')" = 4243c0de ] || { echo "$(basename "$m") is not bitcode" >&2; return 1; }
  done
}
check "the members of libdemo.a are LLVM bitcode" members_are_bitcode
check_index "$build/libdemo.a" vec_dot vec_scale str_words
check "the program linked against the archive" test -f "$build/app"
