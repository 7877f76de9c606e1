#!/usr/bin/env bash
# A CMake project of LTO objects cross-built for MIPS64 through the tree's
# CMake settings file, from a moved copy of the tree.
#   cmake_client.sh FORM IPO settings...
# FORM: toolchain (include()d from the toolchain file) or project-include
# (-DCMAKE_PROJECT_INCLUDE_BEFORE=); IPO: on (INTERPROCEDURAL_OPTIMIZATION,
# archived with CMAKE_C_COMPILER_AR) or off (-flto, archived with CMAKE_AR).
form="$1"
ipo="$2"
shift 2
. "$(dirname "$0")/lib.sh"
need cmake make
start_test "cmake-$form-$ipo"

moved="$work/elsewhere/tc"
moved_tree "$moved"
settings="$moved/share/tov/$triple.cmake"
[ -f "$settings" ] || fail "no $settings in the installed tree"

project cmake "$work/src"
{
  echo "set(CMAKE_SYSTEM_NAME Linux)"
  echo "set(CMAKE_SYSTEM_PROCESSOR mips64)"
  echo "set(CMAKE_C_COMPILER clang)"
  echo "set(CMAKE_C_COMPILER_TARGET $cfg_clang_target)"
  [ "$ipo" = off ] && echo 'set(CMAKE_C_FLAGS_INIT "-flto")'
  [ "$form" = toolchain ] && echo "include(\"$settings\")"
} >"$work/toolchain.cmake"
args=(-S "$work/src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release)
[ "$form" = project-include ] && args+=(-DCMAKE_PROJECT_INCLUDE_BEFORE="$settings")
[ "$ipo" = on ] && args+=(-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON)
bounded cmake "${args[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }

# CMake took the wrappers of the moved tree for every archiving variable.
for var in CMAKE_AR CMAKE_C_COMPILER_AR; do
  grep -qx "$var:FILEPATH=$moved/bin/tov-ar" "$work/build/CMakeCache.txt" ||
    fail "$var is not $moved/bin/tov-ar: $(grep "^$var:" "$work/build/CMakeCache.txt")"
done
for var in CMAKE_RANLIB CMAKE_C_COMPILER_RANLIB; do
  grep -qx "$var:FILEPATH=$moved/bin/tov-ranlib" "$work/build/CMakeCache.txt" || fail "$var is not the wrapper"
done
grep -qx "CMAKE_NM:FILEPATH=$moved/bin/tov-nm" "$work/build/CMakeCache.txt" || fail "CMAKE_NM is not the wrapper"
ok "CMake settings of the moved tree taken ($form)"

bounded cmake --build "$work/build" -v >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
# The library was archived and indexed by the wrappers.
grep -E "^\"?$moved/bin/tov-ar\"? [a-z]+ libdemo\.a " "$work/build.log" >/dev/null ||
  { grep -n "libdemo" "$work/build.log" >&2; fail "libdemo.a was not archived by tov-ar"; }
grep -E "^\"?$moved/bin/tov-ranlib\"? libdemo\.a" "$work/build.log" >/dev/null ||
  fail "libdemo.a was not indexed by tov-ranlib"
ok "libdemo.a archived by tov-ar and indexed by tov-ranlib"
check_index "$work/build/libdemo.a" vec_dot vec_scale str_words
[ -f "$work/build/app" ] || fail "the program was not linked"
ok "the program linked against the archive"
