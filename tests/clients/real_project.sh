#!/usr/bin/env bash
# A real project from Debian's sources (fetched by clients.sources) cross-
# built for MIPS64 with LTO through the installed tree, by the recipes of
# the documents as they stand there:
#   zlib   its own configure and make, by the commands docs/integration.md
#          gives for a configure script that writes such a Makefile;
#   expat  CMake, C and C++ (its C++ tests), INTERPROCEDURAL_OPTIMIZATION,
#          with README's toolchain file.
# Every archive is made by tov-ar and indexed by the wrappers (the traced
# run proves that each start of ar, ranlib and nm had --plugin), its members
# are LLVM bitcode, and its index is the one the target's ar makes and names
# what llvm-nm finds in the members. One of the project's test programs,
# native MIPS64 code after the LTO link, runs under qemu-mips64.
#   real_project.sh zlib|expat settings...
name="$1"
shift
. "$(dirname "$0")/lib.sh"
need make qemu-mips64 llvm-nm-14 file
start_test "$name"
sources="$cfg_work/sources"
[ -f "$sources/.fetched" ] || unavailable "no sources of $name in $sources (clients.sources skipped or did not run)"
dir="$(find "$sources" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n 1)"
[ -n "$dir" ] || fail "no $name-* directory in $sources"
cp -a "$dir" "$work/src"
doc="$cfg_source/docs/integration.md"
sysroot="/usr/$cfg_clang_target"
[ -d "$sysroot/lib" ] || unavailable "no C library for $cfg_clang_target in $sysroot"
export TOV_CLIENT_JOBS="${TOV_CLIENT_JOBS:-4}"

# run_under_qemu NAME PROGRAM ARGUMENT... : PROGRAM is native MIPS64 code,
# and runs under qemu with the target's C library; its output in NAME.log.
run_under_qemu() {
  local log_name="$1" program="$2"
  shift 2
  check "$(basename "$program") is a MIPS64 program after the LTO link" \
    eval "file -b '$program' | grep -q '^ELF 64-bit MSB .*MIPS64'"
  step "$log_name" qemu-mips64 -L "$sysroot" "$program" "$@"
}

# The host's ar, ranlib and nm along PATH log every start (and run with the
# plugin): a build started none of them, as scripts/check_plugin_calls.sh
# also proves of every start in the traced run.
mkdir -p "$work/shim"
for t in ar ranlib nm; do
  host_tool="$(type -P "$t")" || continue
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexec %s --plugin %s "$@"\n' "$t" "$work/bare.log" "$host_tool" "$plugin" \
    >"$work/shim/$t"
  chmod +x "$work/shim/$t"
done
export PATH="$work/shim:$PATH"

case "$name" in
  zlib)
    run_doc "$work/src" build "$doc" 'CROSS_PREFIX=' './configure --static' -- "export MAKEFLAGS=-j$TOV_CLIENT_JOBS"
    build="$work/src"
    check "zlib's Makefile archived libz.a with tov-ar" grep -Eq "^$tree/bin/tov-ar rc libz\.a( [a-z0-9_]+\.o)+ *$" "$work/build.log"
    (cd "$work/src" && run_under_qemu example ./example "$work/example.gz")
    check "zlib's example ran under qemu" grep -q "^inflate with dictionary: hello, hello!$" "$work/example.log"
    symbols=(deflate inflate crc32 adler32 gzopen)
    ;;
  expat)
    src="$work/src/expat"
    # Debian's patches test XML_DTD with "== 1", as autoconf's config.h
    # defines it; CMake's template defines it empty. The same value here.
    sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$src/expat_config.h.cmake"
    {
      doc_block "$cfg_source/README.md" "# mips64.cmake" |
        sed -e "s/mips64-linux-gnuabi64/$cfg_clang_target/" -e "s|^include(/opt/tc/|include($tree/|"
    } >"$work/mips64.cmake"
    check "README's toolchain file names clang++ and includes the tree's settings file" \
      grep -qx "include($tree/share/tov/$triple.cmake)" "$work/mips64.cmake"
    build="$src/build"
    step configure cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$work/mips64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DEXPAT_SHARED_LIBS=OFF \
      -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_TESTS=ON
    check "expat's C++ compiler is clang++" \
      grep -Eqx 'set\(CMAKE_CXX_COMPILER "(.*/)?clang\+\+"\)' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake
    check "INTERPROCEDURAL_OPTIMIZATION archives with tov-ar" \
      grep -qx "CMAKE_C_COMPILER_AR:FILEPATH=$tree/bin/tov-ar" "$build/CMakeCache.txt"
    step build cmake --build "$build" -j "$TOV_CLIENT_JOBS" -v
    check "expat archived libexpat.a with tov-ar" grep -Eq "^\"?$tree/bin/tov-ar\"? [a-z]+ libexpat\.a " "$work/build.log"
    check "expat indexed libexpat.a with tov-ranlib" grep -Eq "^\"?$tree/bin/tov-ranlib\"? libexpat\.a$" "$work/build.log"
    run_under_qemu runtests "$build/tests/runtests"
    check "expat's C tests passed under qemu" grep -Eq "^100%: Checks: [0-9]+, Failed: 0$" "$work/runtests.log"
    run_under_qemu runtestspp "$build/tests/runtestspp"
    check "expat's C++ tests passed under qemu" grep -Eq "^100%: Checks: [0-9]+, Failed: 0$" "$work/runtestspp.log"
    symbols=(XML_ParserCreate XML_Parse XmlInitEncoding)
    ;;
  *) fail "no such project: $name" ;;
esac

check "the build started no ar, ranlib or nm of the host's by its bare name" \
  eval '[ ! -s "$work/bare.log" ] || { cat "$work/bare.log" >&2; false; }'

# Every archive of the build went through the wrappers and holds bitcode
# with the index of the direct call.
mapfile -t archives < <(find "$build" -name '*.a' -type f | sort)
[ ${#archives[@]} -gt 0 ] || fail "$name made no archive"
for a in "${archives[@]}"; do
  check "$(basename "$a") was made by tov-ar" grep -Eq "tov-ar\"? [a-z]+ ([^ ]*/)?$(basename "$a") " "$work/build.log"
  check "the members of $(basename "$a") are LLVM bitcode" members_are_bitcode "$a"
  check "the index of $(basename "$a") names what llvm-nm-14 finds in its members" index_matches_llvm_nm "$a"
done
check_index "${archives[0]}" "${symbols[@]}"
