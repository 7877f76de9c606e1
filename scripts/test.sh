#!/usr/bin/env bash
# Configures, builds and runs every test: the default configuration (GCC,
# -Werror) with the install, package, client, load and memcheck tests, where
# the real-tool and client tests and the demo run under strace to prove that
# nothing starts ar, ranlib or nm without --plugin; the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer (clang); a second
# target configuration for the host's own triple with the host's binutils
# and the LLVM plugin; and a short fuzzing run.
# Installs missing Debian packages when run as root.
#
#   scripts/test.sh               everything
#   TOV_QUICK=1 scripts/test.sh   the default configuration only
#
# The build folders go under one folder, TOV_BUILD_ROOT (default: build-test/
# in the checkout): default/, asan/, host/ and fuzz/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/common.sh"

need_packages cmake g++ make libgtest-dev clang libclang-rt-14-dev \
  binutils-mips64-linux-gnuabi64 llvm-14-linker-tools binutils \
  groff-base groff valgrind dpkg-dev file gzip strace \
  ninja-build meson autoconf automake libtool pkg-config \
  libc6-dev-mips64-cross libgcc-12-dev-mips64-cross lintian bubblewrap llvm-14
# The relocatable archive and the Bazel client tests.
need_packages xz-utils bazel-bootstrap bazel-rules-java

export TOV_REQUIRE_REAL_TOOLS=1
# The configurations are the test-* presets of CMakePresets.json, whose build
# folders lie below TOV_BUILD_ROOT.
TOV_BUILD_ROOT="$(realpath -m "${TOV_BUILD_ROOT:-$root/build-test}")"
export TOV_BUILD_ROOT
builds="$TOV_BUILD_ROOT"
n="$(jobs)"
cd "$root"

echo "==> default configuration (GCC, -Werror)"
cmake --preset test-default >/dev/null
cmake --build --preset test-default -j "$n"
ctest --preset test-default -j "$n"
echo "==> real-tool and client tests, every start of ar, ranlib and nm traced"
bash "$root/scripts/check_plugin_calls.sh" ctest --preset test-default-real-tools -j "$n"
echo "==> the demo, traced the same way"
bash "$root/scripts/check_plugin_calls.sh" bash "$root/scripts/demo.sh" >"$builds/demo.log" 2>&1 ||
  { cat "$builds/demo.log"; exit 1; }
tail -n 1 "$builds/demo.log"

[ -n "${TOV_QUICK:-}" ] && { echo "==> quick run passed"; exit 0; }

echo "==> AddressSanitizer + UndefinedBehaviorSanitizer (clang, -Werror)"
cmake --preset test-asan >/dev/null
cmake --build --preset test-asan -j "$n"
# Every sanitizer report ends the process with a failure (the preset sets
# ASAN_OPTIONS and UBSAN_OPTIONS).
ctest --preset test-asan -j "$n"

echo "==> second target: the host's own triple, host binutils, LLVMgold.so"
TOV_HOST_TRIPLE="$(gcc -dumpmachine)"
export TOV_HOST_TRIPLE
cmake --preset test-host >/dev/null
cmake --build --preset test-host -j "$n"
ctest --preset test-host -j "$n"

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "==> fuzzing, 20 seconds per target"
  TOV_FUZZ_BUILD_DIR="$builds/fuzz" bash "$root/scripts/fuzz.sh" 20
fi

echo "==> all tests passed"
