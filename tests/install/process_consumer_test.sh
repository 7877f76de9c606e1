#!/usr/bin/env bash
# Installs this build's libraries and headers into a scratch prefix and
# builds a consumer of the C++ face there with find_package(tov), with the
# compiler and sanitizers of this build.
#   process_consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX_COMPILER "SANITIZERS"
set -euo pipefail
build="$1"
consumer="$2"
cxx="$3"
sanitize="${4:-}"
s="$(mktemp -d "${TMPDIR:-/tmp}/tov-consumer-XXXXXX")"
trap 'rm -rf "$s"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}

cmake --install "$build" --prefix "$s/prefix" --component development >/dev/null
header="$s/prefix/include/tov/pex/process.h"
check "process.h installed beside pex.h" test -f "$header" -a -f "$s/prefix/include/tov/pex/pex.h"
check "process.h names no system process header" bash -c "! grep -q 'sys/wait.h' '$header'"
# What a consumer's translation unit pulls in with process.h alone.
included="$(echo '#include <tov/pex/process.h>' |
  "$cxx" -std=c++20 -I"$s/prefix/include" -x c++ -E -o /dev/null -H - 2>&1 | grep -v '^Multiple' || true)"
check "process.h pulls in no <sys/wait.h>" bash -c "! grep -q '/sys/wait\.h' <<<'$included'"

flags=""
if [ -n "$sanitize" ]; then
  flags="-fsanitize=${sanitize//;/,} -fno-omit-frame-pointer"
fi
cmake -S "$consumer" -B "$s/consumer" -DCMAKE_PREFIX_PATH="$s/prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$s/consumer" >/dev/null
expected="$(printf 'b\na\nb\n' | sort | uniq -c)
exited with 0
exited with 0
exited with 0
cannot start \"tov-consumer-no-such-program\": execvp: No such file or directory
exited with 3"
check "consumer runs a pipeline, a missing program and a failing one" \
  test "$("$s/consumer/process_consumer")" = "$expected"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
