#!/bin/bash
# Many wrappers at once. Two phases, each with TOV_LOAD_WORKERS workers
# (default 64) started together, every worker in its own directory:
#
#  real: each worker builds its own archive of LTO objects with tov-ar rcs and
#        lists it with tov-nm -s, over the real cross binutils and the LLVM
#        plugin, TOV_LOAD_REAL_RUNS times (default 2); archive and listing must
#        equal what the tools give when called directly.
#  fake: each worker runs the three wrappers TOV_LOAD_RUNS times (default 50)
#        over the helper child as the tool, with a different exit status, output and
#        arguments every run, and every tenth run a tool killed by a signal;
#        argument vector, output, message and exit status must be exact.
#
# A tool started with "--plugin" loads the whole LLVM library each time
# (about 0.3 s of processor time per call here), so the real phase is kept
# short by default; TOV_LOAD_REAL_RUNS=50 gives the full 3,200 real runs.
#
# Afterwards: TMPDIR (a fresh directory for all runs) must be empty, no
# child of this shell may be defunct, and a tool started through a wrapper
# must see exactly the descriptors that it sees when started directly.
# Exit status 77 (skipped) when the real tools are missing, unless
# TOV_REQUIRE_REAL_TOOLS is set.
# Arguments: name=value settings, see tests/robust/CMakeLists.txt.
set -u

for setting in "$@"; do
  declare "cfg_${setting%%=*}=${setting#*=}"
done

workers=${TOV_LOAD_WORKERS:-64}
fake_runs=${TOV_LOAD_RUNS:-50}
real_runs=${TOV_LOAD_REAL_RUNS:-2}
started=$EPOCHREALTIME

elapsed_since() {
  awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }'
}

fail() {
  echo "load_test: $*" >&2
  exit 1
}

real_ar=$(command -v "${cfg_real_tool_prefix}ar")
real_nm=$(command -v "${cfg_real_tool_prefix}nm")
clang=$(command -v clang)
plugin=${cfg_real_plugin:-}
missing=""
[ -n "$real_ar" ] || missing+=" ${cfg_real_tool_prefix}ar"
[ -n "$real_nm" ] || missing+=" ${cfg_real_tool_prefix}nm"
[ -n "$clang" ] || missing+=" clang"
[ -f "$plugin" ] || missing+=" plugin($plugin)"
if [ -n "$missing" ]; then
  [ -n "${TOV_REQUIRE_REAL_TOOLS:-}" ] && fail "missing:$missing"
  echo "load_test: skipped, missing:$missing"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tov-load-XXXXXX") || fail "mktemp failed"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"

. "$(dirname "$0")/../common/tree.sh" "$cfg_build"

# An installation tree with the tools and the plugin linked in. Prints the
# wrappers' directory.
make_tree() {
  local root=$1 tool_source=$2 plugin_source=$3
  install_tree "$root" || return 1
  local tool
  for tool in ar ranlib nm; do
    if [ "$tool_source" = real ]; then
      ln -s "$(command -v "${cfg_real_tool_prefix}$tool")" "$tree_tooldir$tool" || return 1
    else
      cp "$tool_source" "$tree_tooldir$tool" || return 1
    fi
  done
  ln -s "$plugin_source" "$tree_plugin" || return 1
  echo "$tree_bin"
}

real_bin=$(make_tree "$work/real" real "$plugin") || fail "cannot lay out the real tree"
echo "not a shared object" >"$work/fake.so"
fake_bin=$(make_tree "$work/fake" "$cfg_test_child" "$work/fake.so") || fail "cannot lay out the fake tree"

# The objects, compiled once; the expected archive and listing, made once
# with the tools called directly.
mkdir "$work/objs" "$work/expected"
cd "$work/objs" || fail "cd"
printf 'int lto_alpha(int x) { return x + 1; }\nint lto_data = 3;\n' >a.c
printf 'static int hidden(void) { return 2; }\nint lto_beta(void) { return hidden(); }\n' >b.c
printf 'int plain_gamma(void) { return 7; }\n' >c.c
"$clang" "--target=$cfg_clang_target" -flto -O2 -c a.c b.c || fail "clang -flto failed"
"$clang" "--target=$cfg_clang_target" -fno-lto -O2 -c c.c || fail "clang failed"
cd "$work/expected" || fail "cd"
cp "$work"/objs/*.o .
"$real_ar" --plugin "$plugin" rcs lib.a a.o b.o c.o || fail "direct ar failed"
"$real_nm" --plugin "$plugin" -s lib.a >listing || fail "direct nm failed"
grep -q "lto_alpha in a.o" listing || fail "the direct listing lacks the LTO symbols"

# The tool's and the plugin's paths as the wrappers pass them (with the ".."
# steps of relocation), and the signal line, from one calibration run each.
declare -A tool_path plugin_path
for w in tov-ar tov-ranlib tov-nm; do
  rm -f "$work/calibration"
  TOV_TEST_CHILD="|log|$work/calibration" "$fake_bin$w" || fail "calibration run of $w failed"
  tool_path[$w]=$(head -z -n 1 "$work/calibration" | tr -d '\0')
  plugin_path[$w]=$(head -z -n 3 "$work/calibration" | tail -z -n 1 | tr -d '\0')
  [ "$(realpath "${plugin_path[$w]}")" = "$(realpath "$work/fake.so")" ] ||
    fail "$w passes the plugin as ${plugin_path[$w]}"
done
signal_text=$(TOV_TEST_CHILD="raise 15" "${fake_bin}tov-nm" 2>&1 >/dev/null)
case "$signal_text" in
  "${tool_path[tov-nm]} terminated with signal 15 ["*"]") ;;
  *) fail "unexpected signal line: $signal_text" ;;
esac
signal_name=${signal_text#*\[}
signal_name=${signal_name%\]}

export TMPDIR="$work/tmp" TMP="$work/tmp" TEMP="$work/tmp"
unset TOV_EXEC_PREFIX

# One worker of the real phase; writes "runs mismatches" to its result file.
real_worker() {
  local dir=$1 runs=0 bad=0 i
  mkdir "$dir" && cd "$dir" || return 1
  ln "$work"/objs/*.o . || return 1
  for ((i = 0; i < real_runs; i++)); do
    rm -f lib.a
    runs=$((runs + 1))
    if ! "${real_bin}tov-ar" rcs lib.a a.o b.o c.o 2>err || [ -s err ]; then
      bad=$((bad + 1)); echo "tov-ar failed: $(cat err)" >&2; continue
    fi
    if ! "${real_bin}tov-nm" -s lib.a >listing 2>err || [ -s err ]; then
      bad=$((bad + 1)); echo "tov-nm failed: $(cat err)" >&2; continue
    fi
    if ! cmp -s lib.a "$work/expected/lib.a" || ! cmp -s listing "$work/expected/listing"; then
      bad=$((bad + 1)); echo "mismatch in $dir, run $i" >&2
    fi
  done
  echo "$runs $bad" >result
}

# One worker of the fake phase. Process starts are the cost here, so the
# checks use shell builtins only.
fake_worker() {
  local dir=$1 index=$2 runs=0 bad=0 i w code status out_text err_text
  local -a logged expected
  mkdir "$dir" && cd "$dir" || return 1
  local wrappers=(tov-ar tov-ranlib tov-nm)
  for ((i = 0; i < fake_runs; i++)); do
    w=${wrappers[i % 3]}
    runs=$((runs + 1))
    : >log
    local first="op$i" expected_first="op$i" expected_out expected_err
    [ "$w" = tov-ar ] && expected_first="-op$i"
    expected=("${tool_path[$w]}" --plugin "${plugin_path[$w]}" "$expected_first")
    if ((i % 10 == 9)); then
      TOV_TEST_CHILD="|log|log|raise|15" "$fake_bin$w" "$first" >out 2>err
      status=$?
      code=1
      expected_out=""
      expected_err="${tool_path[$w]} terminated with signal 15 [$signal_name]"$'\n'
    else
      code=$(((index * fake_runs + i) % 256))
      TOV_TEST_CHILD="|log|log|out|worker $index run $i"$'\n'"|exit|$code" \
        "$fake_bin$w" "$first" "with space" "" "$index.$i" >out 2>err
      status=$?
      expected+=("with space" "" "$index.$i")
      expected_out="worker $index run $i"$'\n'
      expected_err=""
    fi
    expected+=($'\n')
    out_text="" err_text=""
    IFS= read -r -d '' out_text <out
    IFS= read -r -d '' err_text <err
    mapfile -d '' -t logged <log
    local same=1 k
    [ "${#logged[@]}" = "${#expected[@]}" ] || same=0
    for k in "${!expected[@]}"; do
      [ "${logged[k]-}" = "${expected[k]}" ] || same=0
    done
    if [ "$status" != "$code" ] || [ "$out_text" != "$expected_out" ] || [ "$err_text" != "$expected_err" ] ||
       [ "$same" = 0 ]; then
      bad=$((bad + 1))
      echo "fake mismatch: worker $index run $i ($w): status $status, expected $code; err: $err_text" >&2
    fi
  done
  # Descriptors: the tool through the wrapper sees what it sees directly.
  TOV_TEST_CHILD="fds-to fds.direct" "$cfg_test_child" || bad=$((bad + 1))
  TOV_TEST_CHILD="fds-to fds.wrapped" "${fake_bin}tov-nm" x || bad=$((bad + 1))
  if ! cmp -s fds.direct fds.wrapped; then
    bad=$((bad + 1)); echo "descriptors: direct $(cat fds.direct), through the wrapper $(cat fds.wrapped)" >&2
  fi
  echo "$runs $bad" >result
}

# Starts the workers of one phase together and adds up their results.
phase() {
  local name=$1 worker=$2 n pids=() runs=0 bad=0 r b
  local t0=$EPOCHREALTIME
  for ((n = 0; n < workers; n++)); do
    "$worker" "$work/workers-$name/$n" "$n" &
    pids+=($!)
  done
  for n in "${!pids[@]}"; do
    wait "${pids[n]}" || { echo "$name worker $n failed" >&2; bad=$((bad + 1)); }
  done
  for ((n = 0; n < workers; n++)); do
    if read -r r b <"$work/workers-$name/$n/result"; then
      runs=$((runs + r)); bad=$((bad + b))
    else
      bad=$((bad + 1))
    fi
  done
  printf '%s phase: %d workers, %d runs, %d mismatches, %s s\n' "$name" "$workers" "$runs" "$bad" \
    "$(elapsed_since "$t0")"
  total_runs=$((total_runs + runs))
  total_bad=$((total_bad + bad))
}

total_runs=0
total_bad=0
mkdir "$work/workers-real" "$work/workers-fake"
phase real real_worker
phase fake fake_worker

leftovers=$(find "$work/tmp" -mindepth 1 | wc -l)
defunct=$(ps -o stat= --ppid $$ | grep -c '^Z')
elapsed=$(elapsed_since "$started")
printf 'total: %d runs, %d mismatches, %d files left in TMPDIR, %d defunct children, %s s\n' \
  "$total_runs" "$total_bad" "$leftovers" "$defunct" "$elapsed"
[ "$total_bad" -eq 0 ] && [ "$leftovers" -eq 0 ] && [ "$defunct" -eq 0 ] || exit 1
