#!/usr/bin/env bash
# Configures, builds and runs every test: the default configuration (clang,
# -Werror) with the install, package, client, load and memcheck tests, where
# its configure and build, the real-tool, install and client tests and the
# demo run under strace (scripts/check_plugin_calls.sh) to prove that nothing
# starts ar, ranlib or nm without --plugin and nothing opens a plugin nobody
# named; a check that the installed wrappers need the C library alone; every
# test but the slow, load and memcheck ones again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the unit tests under ThreadSanitizer
# (clang); GCC, for its warnings, in a second target configuration for the
# host's own triple with the host's binutils and the LLVM plugin, with the
# same tests as the sanitizer run, its configure and build traced the same
# way and its wrappers checked the same way; a short fuzzing run; and last, a
# check that the sources are formatted (clang-format).
# Installs missing Debian packages when run as root.
#
#   scripts/test.sh               everything
#   TOV_QUICK=1 scripts/test.sh   the default configuration (and the format check) only
#   TOV_JOBS=4 scripts/test.sh    at most 4 jobs at once (default: one per processor)
#
# The build folders go under one folder, TOV_BUILD_ROOT (default: build-test/
# in the checkout): default/, asan/, tsan/, host/ and fuzz/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/common.sh"

need_packages cmake g++ make libgtest-dev clang clang-format libclang-rt-14-dev \
  binutils-mips64-linux-gnuabi64 llvm-14-linker-tools binutils \
  groff-base groff valgrind dpkg-dev file gzip strace \
  ninja-build meson autoconf automake libtool pkg-config \
  libc6-dev-mips64-cross libgcc-12-dev-mips64-cross libstdc++-12-dev-mips64-cross \
  lintian bubblewrap llvm-14
# The relocatable archive and the Bazel client tests; the real projects'
# tests run under qemu-mips64.
need_packages xz-utils bazel-bootstrap bazel-rules-java qemu-user

export TOV_REQUIRE_REAL_TOOLS=1
# The configurations are the test-* presets of CMakePresets.json, whose build
# folders lie below TOV_BUILD_ROOT.
TOV_BUILD_ROOT="$(realpath -m "${TOV_BUILD_ROOT:-$root/build-test}")"
export TOV_BUILD_ROOT
builds="$TOV_BUILD_ROOT"
n="$(jobs)"
cd "$root"
mkdir -p "$builds"
traced() { bash "$root/scripts/check_plugin_calls.sh" "$@"; }
# logged NAME COMMAND...: runs the command traced with its output in
# $builds/NAME.log, shown in full when it fails, else its last line (the
# trace check's verdict).
logged() {
  local log="$builds/$1.log"
  shift
  traced "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
  tail -n 1 "$log"
}

# wrappers_need_libc_only PRESET: installs the preset's wrappers into a
# scratch prefix and fails unless each needs the C library and nothing else
# (the loader would map and relocate every other one at each start).
wrappers_need_libc_only() {
  local prefix="$builds/$1-wrappers" w needed bad=0
  rm -rf "$prefix"
  cmake --install "$builds/$2" --prefix "$prefix" --component wrappers >/dev/null
  for w in "$prefix"/bin/tov-ar "$prefix"/bin/tov-ranlib "$prefix"/bin/tov-nm; do
    needed="$(readelf -d "$w" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
    if [ "$needed" != "libc.so.6 " ]; then
      echo "error: $(basename "$w") needs: $needed(the C library alone expected)" >&2
      bad=1
    fi
  done
  rm -rf "$prefix"
  [ $bad -eq 0 ] && echo "the installed wrappers need libc.so.6 alone"
  return $bad
}

echo "==> default configuration (clang, -Werror), configured and built traced"
logged default-configure cmake --preset test-default
logged default-build cmake --build --preset test-default -j "$n"
ctest --preset test-default -j "$n"
wrappers_need_libc_only default default
echo "==> real-tool, install and client tests, traced"
traced ctest --preset test-default-traced -j "$n"
echo "==> the demo, traced the same way"
logged demo bash "$root/scripts/demo.sh"

# Last in either run, so that a change not yet formatted still gets every
# test's verdict first.
format_check() {
  echo "==> format (clang-format --dry-run -Werror over src/ tests/ bench/ fuzz/)"
  find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 clang-format --dry-run -Werror
  echo "every file is formatted"
}

[ -n "${TOV_QUICK:-}" ] && { format_check; echo "==> quick run passed"; exit 0; }

echo "==> AddressSanitizer + UndefinedBehaviorSanitizer (clang, -Werror)"
cmake --preset test-asan >/dev/null
cmake --build --preset test-asan -j "$n"
# Every sanitizer report ends the process with a failure (the preset sets
# ASAN_OPTIONS and UBSAN_OPTIONS).
ctest --preset test-asan -j "$n"

echo "==> ThreadSanitizer (clang, -Werror), the unit tests"
cmake --preset test-tsan >/dev/null
cmake --build --preset test-tsan -j "$n"
ctest --preset test-tsan -j "$n"

echo "==> GCC (-Werror, every link with -fno-use-linker-plugin), configured and built traced:"
echo "    the host's own triple, host binutils, LLVMgold.so"
TOV_HOST_TRIPLE="$(gcc -dumpmachine)"
export TOV_HOST_TRIPLE
logged host-configure cmake --preset test-host
logged host-build cmake --build --preset test-host -j "$n"
ctest --preset test-host -j "$n"
wrappers_need_libc_only host host

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "==> fuzzing, 20 seconds per target"
  TOV_FUZZ_BUILD_DIR="$builds/fuzz" bash "$root/scripts/fuzz.sh" 20
fi

format_check

echo "==> all tests passed"
