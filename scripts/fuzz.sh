#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a fixed time on a copy of its
# seed corpus, so that the committed corpus never grows. Prints per target the
# executions and whether it crashed; exits non-zero when any target crashed.
# As root it installs clang and libFuzzer's runtime when they are missing.
#
#   scripts/fuzz.sh [seconds-per-target]     default 60
#
# TOV_FUZZ_BUILD_DIR sets the build directory (default build-fuzz). Crash
# inputs are kept in <build>/fuzz-artifacts/<target>/; add a minimal one to
# fuzz/corpus/<target>/ once the fault is fixed, as a regression seed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/common.sh"

seconds="${1:-60}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
esac

need_packages clang libclang-rt-14-dev

build="${TOV_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(fuzz_prefix_list fuzz_relocate fuzz_driver_args fuzz_concat)

echo "==> building the fuzz targets in $build"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOV_BUILD_FUZZ=ON -DTOV_BUILD_TESTS=OFF \
  -DTOV_SANITIZE="address;undefined" >/dev/null
cmake --build "$build" -j "$(jobs)" --target "${targets[@]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/tov-fuzz-run-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Leaks are reported as failures too; every sanitizer report ends the run.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=0
summary=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  seeds="$root/fuzz/corpus/$t"
  corpus="$work/corpus-$t"
  artifacts="$build/fuzz-artifacts/$t"
  log="$build/fuzz-artifacts/$t.log"
  mkdir -p "$corpus" "$artifacts"
  [ -d "$seeds" ] && cp -R "$seeds/." "$corpus/"
  echo "==> $t for ${seconds}s"
  # Scratch trees go under the work directory, so that a run ended by a
  # crash leaves nothing behind.
  status=0
  TMPDIR="$work" "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" >"$log" 2>&1 || status=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  [ -n "$execs" ] || execs="?"
  if [ "$status" -eq 0 ]; then
    summary+=("$(printf '%-18s %12s executions  no crash' "$t" "$execs")")
  else
    failed=1
    found="$(ls -t "$artifacts" 2>/dev/null | head -n 1)"
    summary+=("$(printf '%-18s %12s executions  CRASHED (exit %d) input: %s log: %s' \
      "$t" "$execs" "$status" "${found:+$artifacts/$found}" "$log")")
    grep -m 3 -E 'property failed|ERROR: |runtime error' "$log" | sed 's/^/    /' || true
  fi
done

echo "==> fuzzing summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
