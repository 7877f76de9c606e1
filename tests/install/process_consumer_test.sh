#!/usr/bin/env bash
# Installs this build's libraries and headers into a scratch prefix and
# builds a consumer of the C++ face there with find_package(tov), with the
# compiler and sanitizers of this build: once with no C++ standard set by the
# consumer, once with C++23.
#   process_consumer_test.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX_COMPILER "SANITIZERS"
set -euo pipefail
build="$1"
consumer="$2"
cxx="$3"
sanitize="${4:-}"
s="$(mktemp -d "${TMPDIR:-/tmp}/tov-consumer-XXXXXX")"
. "$(dirname "$0")/../common/check.sh"
on_exit 'rm -rf "$s"'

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
expected="$(printf 'b\na\nb\n' | sort | uniq -c)
exited with 0
exited with 0
exited with 0
cannot start \"tov-consumer-no-such-program\": execvp: No such file or directory
exited with 3
to-out
to-err
exited with 0
/
a pid, running
killed by signal 15 (Terminated)"
# Once with no standard of the consumer's own (the package brings C++20), and
# once with a later one that the package must not lower.
for standard in "" 23; do
  b="$s/consumer${standard:+-$standard}"
  if [ -n "$standard" ]; then label="consumer with CMAKE_CXX_STANDARD $standard"; else label="consumer with no standard set"; fi
  if ! cmake -S "$consumer" -B "$b" -DCMAKE_PREFIX_PATH="$s/prefix" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
      ${standard:+-DCMAKE_CXX_STANDARD=$standard} >"$b.log" 2>&1 ||
     ! cmake --build "$b" >>"$b.log" 2>&1; then
    cat "$b.log"
    check "$label builds" false
    continue
  fi
  check "$label builds" true
  if [ -z "$standard" ]; then want='-std=(gnu|c)\+\+20'; else want='-std=(gnu|c)\+\+(23|2b)'; fi
  check "$label compiles with ${want#-std=}" grep -Eq -- "$want" "$b/compile_commands.json"
  check "$label runs a pipeline, a missing program, a failing one, output(), a directory, a handle" \
    test "$("$b/process_consumer")" = "$expected"
done
