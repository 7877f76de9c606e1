#!/usr/bin/env bash
# Configures, builds and runs every test. Installs missing Debian packages
# when run as root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/common.sh"

need_packages cmake g++ make libgtest-dev clang libclang-rt-14-dev \
  binutils-mips64-linux-gnuabi64 llvm-14-linker-tools

build="${TOV_BUILD_DIR:-$root/build}"
export TOV_REQUIRE_REAL_TOOLS=1

echo "==> default configuration (GCC, -Werror)"
cmake -S "$root" -B "$build" -DTOV_WERROR=ON >/dev/null
cmake --build "$build" -j "$(jobs)"
ctest --test-dir "$build" --output-on-failure -j "$(jobs)"

echo "==> all tests passed"
