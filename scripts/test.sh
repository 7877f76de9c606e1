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
  libc6-dev-mips64-cross libgcc-12-dev-mips64-cross lintian bubblewrap

export TOV_REQUIRE_REAL_TOOLS=1
builds="${TOV_BUILD_ROOT:-$root/build-test}"
n="$(jobs)"

echo "==> default configuration (GCC, -Werror)"
cmake -S "$root" -B "$builds/default" -DTOV_WERROR=ON >/dev/null
cmake --build "$builds/default" -j "$n"
ctest --test-dir "$builds/default" --output-on-failure -j "$n" -LE "clients|real-tools"
echo "==> real-tool and client tests, every start of ar, ranlib and nm traced"
bash "$root/scripts/check_plugin_calls.sh" \
  ctest --test-dir "$builds/default" --output-on-failure -j "$n" -L "clients|real-tools"
echo "==> the demo, traced the same way"
bash "$root/scripts/check_plugin_calls.sh" bash "$root/scripts/demo.sh" >"$builds/demo.log" 2>&1 ||
  { cat "$builds/demo.log"; exit 1; }
tail -n 1 "$builds/demo.log"

[ -n "${TOV_QUICK:-}" ] && { echo "==> quick run passed"; exit 0; }

echo "==> AddressSanitizer + UndefinedBehaviorSanitizer (clang, -Werror)"
CC=clang CXX=clang++ cmake -S "$root" -B "$builds/asan" -DTOV_WERROR=ON \
  -DTOV_SANITIZE="address;undefined" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$builds/asan" -j "$n"
# Every sanitizer report ends the process with a failure.
ASAN_OPTIONS=halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$builds/asan" --output-on-failure -j "$n" -LE "slow|load|memcheck"

echo "==> second target: the host's own triple, host binutils, LLVMgold.so"
host_triple="$(gcc -dumpmachine)"
CC=gcc CXX=g++ cmake -S "$root" -B "$builds/host" -DTOV_WERROR=ON \
  -Dbuild_target_triple="$host_triple" -Dbuild_target_version=14 \
  -Dlto_plugin_file=LLVMgold.so -DTOV_REAL_TOOL_PREFIX= \
  -DTOV_REAL_CLANG_TARGET="$host_triple" >/dev/null
cmake --build "$builds/host" -j "$n"
ctest --test-dir "$builds/host" --output-on-failure -j "$n" -LE "slow|load|memcheck"

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "==> fuzzing, 20 seconds per target"
  TOV_FUZZ_BUILD_DIR="$builds/fuzz" bash "$root/scripts/fuzz.sh" 20
fi

echo "==> all tests passed"
