#!/usr/bin/env bash
# A CMake project of LTO objects cross-built for MIPS64 through the tree's
# CMake settings file, from a moved copy of the tree, with the toolchain
# file as the documents give it.
#   cmake_client.sh FORM LTO settings...
# FORM: toolchain (README's toolchain file, which include()s the settings
# file) or project-include (docs/integration.md's toolchain file, and the
# settings file given by the manual page's -DCMAKE_PROJECT_INCLUDE_BEFORE=
# command); LTO: off (-flto, archived with CMAKE_AR), on
# (CMAKE_INTERPROCEDURAL_OPTIMIZATION, archived with CMAKE_<LANG>_COMPILER_AR),
# both on a project of C and C++; or project (a C project declaring
# cmake_minimum_required 2.6 that sets INTERPROCEDURAL_OPTIMIZATION itself,
# which CMake would ignore under the policies of 2.6).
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

if [ "$lto" = project ]; then
  project cmake_old "$work/src"
  languages="C"
else
  project cmake "$work/src"
  languages="C CXX"
fi
# The toolchain file as the documents give it: docs/integration.md's for the
# compilers, and for the toolchain form README's, which is the same with the
# include() line of docs/integration.md at its end; for the compiler triple
# and the tree of this test.
doc="$cfg_source/docs/integration.md"
toolchain="$(doc_block "$doc" "# mips64.cmake")"
include_line="$(doc_block "$doc" "include(")"
readme_toolchain="$(doc_block "$cfg_source/README.md" "# mips64.cmake")"
check "docs/integration.md names clang++ as the C++ compiler" grep -qx "set(CMAKE_CXX_COMPILER clang++)" <<<"$toolchain"
check "README's toolchain file is docs/integration.md's with its include() line" \
  test "$readme_toolchain" = "$toolchain"$'\n'"$include_line"
if [ "$form" = toolchain ]; then toolchain="$readme_toolchain"; fi
{
  sed -e "s/mips64-linux-gnuabi64/$cfg_clang_target/" -e "s|^include(/opt/tc/|include($moved/|" <<<"$toolchain"
  echo 'set(CMAKE_BUILD_TYPE Release CACHE STRING "")'
  [ "$lto" = off ] && echo 'set(CMAKE_C_FLAGS_INIT "-flto")' && echo 'set(CMAKE_CXX_FLAGS_INIT "-flto")'
  [ "$lto" = on ] && echo 'set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)'
} >"$work/src/mips64.cmake"
if [ "$form" = toolchain ]; then
  check "the toolchain file includes the moved tree's settings file" grep -qxF "include($settings)" "$work/src/mips64.cmake"
  step configure bash -c "cd '$work/src' && cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=mips64.cmake"
else
  # The manual page's command, for the moved tree.
  run_documented "$work/src" configure "cmake -S" "tc='$moved'"
fi
build="$work/src/build"
cache="$build/CMakeCache.txt"

# CMake took the wrappers of the moved tree for every archiving variable,
# and clang for every language.
for lang in $languages; do
  check "CMAKE_${lang}_COMPILER_AR is $moved/bin/tov-ar" grep -qx "CMAKE_${lang}_COMPILER_AR:FILEPATH=$moved/bin/tov-ar" "$cache"
  check "CMAKE_${lang}_COMPILER_RANLIB is $moved/bin/tov-ranlib" \
    grep -qx "CMAKE_${lang}_COMPILER_RANLIB:FILEPATH=$moved/bin/tov-ranlib" "$cache"
done
check "CMAKE_AR is $moved/bin/tov-ar" grep -qx "CMAKE_AR:FILEPATH=$moved/bin/tov-ar" "$cache"
check "CMAKE_RANLIB is $moved/bin/tov-ranlib" grep -qx "CMAKE_RANLIB:FILEPATH=$moved/bin/tov-ranlib" "$cache"
check "CMAKE_NM is $moved/bin/tov-nm" grep -qx "CMAKE_NM:FILEPATH=$moved/bin/tov-nm" "$cache"
if [ "$lto" != project ]; then
  cxx_is_clang() {  # CMake's record of the C++ compiler it set up
    grep -Eqx 'set\(CMAKE_CXX_COMPILER "(.*/)?clang\+\+"\)' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake
  }
  check "the C++ compiler is clang++, not the build machine's c++" cxx_is_clang
fi
# CMake warns of nothing (a project declaring a CMake older than 2.8.12 gets
# CMake's own notice that its version is deprecated, which is the project's).
no_warning() { ! grep -E -A12 "^CMake Warning|CMP00" "$work/configure.log"; }
check "CMake warns of nothing" no_warning

step build cmake --build "$build" -v
# The library was archived and indexed by the wrappers.
check "libdemo.a archived by tov-ar" grep -Eq "^\"?$moved/bin/tov-ar\"? [a-z]+ libdemo\.a " "$work/build.log"
check "libdemo.a indexed by tov-ranlib" grep -Eq "^\"?$moved/bin/tov-ranlib\"? libdemo\.a" "$work/build.log"
check "the members of libdemo.a are LLVM bitcode" members_are_bitcode "$build/libdemo.a"
if [ "$lto" = project ]; then
  check_index "$build/libdemo.a" vec_dot vec_scale str_words
else
  check_index "$build/libdemo.a" vec_dot vec_scale str_words cxx_twice
fi
check "the program linked against the archive" test -f "$build/app"
