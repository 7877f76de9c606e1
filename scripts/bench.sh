#!/usr/bin/env bash
# Measures what the wrappers and the libraries under them cost, against the
# least that could do the same job, and prints one table of ratios with a
# verdict per target. A missed target is reported, not fatal.
#
#   scripts/bench.sh
#
# Builds with clang in Release (TOV_BENCH_BUILD_DIR, default build-bench), lays out an
# installed tree in a scratch directory with the real MIPS64 cross binutils as
# the target's tools and LLVMgold.so as the plugin, and measures there:
# wall time (hyperfine), instructions (callgrind), heap (memcheck), and the
# process and search libraries (Google Benchmark). As root it installs the
# Debian packages it needs. TOV_BENCH_RUNS (200) and TOV_BENCH_ROUNDS (50) set
# the hyperfine runs per command and the rounds they are spread over.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/common.sh"

cross=mips64-linux-gnuabi64
need_packages cmake g++ make jq hyperfine valgrind libbenchmark-dev clang \
  binutils-$cross llvm-14-linker-tools

build="${TOV_BENCH_BUILD_DIR:-$root/build-bench}"
runs="${TOV_BENCH_RUNS:-200}"

fail() { echo "bench: $*" >&2; exit 1; }
real_nm="$(command -v $cross-nm)" || fail "missing $cross-nm (Debian package binutils-$cross)"
real_ar="$(command -v $cross-ar)" || fail "missing $cross-ar"
real_ranlib="$(command -v $cross-ranlib)" || fail "missing $cross-ranlib"
command -v clang >/dev/null || fail "missing clang"
llvm_gold="$(llvm_gold_plugin)"
[ -n "$llvm_gold" ] && [ -f "$llvm_gold" ] || fail "missing LLVMgold.so (Debian package llvm-14-linker-tools)"
valgrind="$(command -v valgrind)"

work="$(mktemp -d "${TMPDIR:-/tmp}/tov-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT

load_at_start="$(cut -d' ' -f1 /proc/loadavg)"
echo "==> building (Release) in $build" >&2
# clang, the project's default compiler (its links load no linker plugin).
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOV_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOV_BUILD_TESTS=OFF -DTOV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(jobs)" >/dev/null

# Installed trees, by the build's own install rules (install_tree, from
# tests/common/tree.sh); wire_tree links the given programs in as the
# target's own ar, nm and ranlib and the given file as the plugin.
. "$root/tests/common/tree.sh" "$build"
triple="$tov_triple"
# wire_tree ROOT AR NM RANLIB PLUGIN; sets tree_bin, tree_tooldir and tree_plugin.
wire_tree() {
  install_tree "$1" 2>/dev/null || fail "cannot install a tree into $1"
  ln -s "$2" "${tree_tooldir}ar"
  ln -s "$3" "${tree_tooldir}nm"
  ln -s "$4" "${tree_tooldir}ranlib"
  ln -s "$5" "$tree_plugin"
}
echo "==> installing a tree wired to the real tools in $work/tree" >&2
wire_tree "$work/tree" "$real_ar" "$real_nm" "$real_ranlib" "$llvm_gold"
bin="$tree_bin"
plugin="$tree_plugin"
tooldir="$tree_tooldir"
# The same with a tool that does nothing, which leaves the wrapper's own cost.
true_program="$(type -P true)"
touch "$work/empty-plugin.so"
wire_tree "$work/noop-tree" "$true_program" "$true_program" "$true_program" "$work/empty-plugin.so"
noop_bin="$tree_bin"
noop_plugin="$tree_plugin"
launcher="$build/bin/tov_bench_launcher"

# A small archive of MIPS64 LTO objects.
lib="$work/lib"
mkdir -p "$lib"
cd "$lib"
cat > vec.c <<'C'
int vec_dot(const int *a, const int *b, int n) { int s = 0; for (int i = 0; i < n; ++i) s += a[i] * b[i]; return s; }
int vec_scale = 3;
C
cat > str.c <<'C'
static int is_space(char c) { return c == ' ' || c == '\t'; }
int str_words(const char *s) { int n = 0, in = 0; for (; *s; ++s) { if (is_space(*s)) in = 0; else if (!in) { in = 1; ++n; } } return n; }
C
cat > sum.c <<'C'
long sum_to(long n) { long s = 0; while (n > 0) s += n--; return s; }
C
cat > main.c <<'C'
extern int str_words(const char *);
extern long sum_to(long);
int demo_main(void) { return str_words("link time optimisation") + (int)sum_to(4); }
C
objects="vec.o str.o sum.o main.o"
for f in vec str sum main; do clang --target=$cross -flto -O2 -c $f.c -o $f.o; done
"$real_ar" --plugin "$plugin" rcs lib.a $objects

# Both ways must give the same answer before their costs are compared.
[ "$("$bin/tov-nm" lib.a)" = "$("$real_nm" --plugin "$plugin" lib.a)" ] ||
  fail "tov-nm and nm --plugin disagree on lib.a"
"$bin/tov-nm" lib.a | grep -q vec_dot || fail "tov-nm does not list the LTO symbols"

# The one-line shell wrappers.
printf '#!/bin/sh\nexec %s --plugin %s "$@"\n' "$real_nm" "$plugin" > "$work/sh-nm"
printf '#!/bin/sh\nexec %s --plugin %s "$@"\n' "$real_ar" "$plugin" > "$work/sh-ar"
printf '#!/bin/sh\nexec %s --plugin %s "$@"\n' "$true_program" "$noop_plugin" > "$work/sh-true"
chmod +x "$work/sh-nm" "$work/sh-ar" "$work/sh-true"

# ---------------------------------------------------------------- wall time
# The runs of each command are spread over many short rounds, with the order
# of the commands turned by one each round, so that a change of load on the
# machine falls on all of them alike; the median is taken over all runs. The
# first round warms the page cache up.
rounds="${TOV_BENCH_ROUNDS:-50}"
# Every timed process runs on one CPU (the last this script may use): with the
# wrapper's parent on one CPU and the tool on another, the scheduler's
# placement moves the tool's time by more than the wrapper costs.
cpu="$(taskset -pc $$ 2>/dev/null | sed 's/.*: //' | tr ',' '\n' | tail -n 1 | sed 's/.*-//')"
pin=()
[ -n "$cpu" ] && pin=(taskset -c "$cpu")
wall() {  # NAME PREPARE LABEL COMMAND [LABEL COMMAND]...
  local name="$1" prepare="$2" n r i
  shift 2
  local -a labels=() commands=() args=()
  while [ $# -gt 0 ]; do labels+=("$1"); commands+=("$2"); shift 2; done
  n=${#labels[@]}
  for ((r = 0; r < rounds; r++)); do
    args=()
    for ((i = 0; i < n; i++)); do
      args+=(-n "${labels[(i + r) % n]}" "${commands[(i + r) % n]}")
    done
    "${pin[@]}" hyperfine -N --warmup $(( r == 0 ? 10 : 0 )) --runs $(( (runs + rounds - 1) / rounds )) --style none \
      ${prepare:+--prepare "$prepare"} --export-json "$work/$name.round$r.json" "${args[@]}" \
      >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; fail "hyperfine failed"; }
  done
  jq -s '[.[].results[]] | group_by(.command) | map({command: .[0].command,
      times: ([.[].times[]] | sort)}) | map(.median = (.times as $t | ($t | length) as $n
      | if $n % 2 == 1 then $t[($n - 1) / 2] else ($t[$n / 2 - 1] + $t[$n / 2]) / 2 end))
      | {results: .}' "$work/$name".round*.json > "$work/$name.json"
}
echo "==> wall time (hyperfine, $runs runs per command in $rounds rounds${cpu:+, on CPU $cpu})" >&2
wall nm "" \
  tov-nm "$bin/tov-nm lib.a" \
  direct "$real_nm --plugin $plugin lib.a" \
  launcher "$launcher $real_nm --plugin $plugin lib.a" \
  shell "$work/sh-nm lib.a"
wall ar "rm -f out.a" \
  tov-ar "$bin/tov-ar rcs out.a $objects" \
  direct "$real_ar --plugin $plugin rcs out.a $objects" \
  launcher "$launcher $real_ar --plugin $plugin rcs out.a $objects" \
  shell "$work/sh-ar rcs out.a $objects"
wall noop "" \
  tov-nm "$noop_bin/tov-nm lib.a" \
  direct "$true_program --plugin $noop_plugin lib.a" \
  launcher "$launcher $true_program --plugin $noop_plugin lib.a" \
  shell "$work/sh-true lib.a"
median() { jq -r --arg n "$2" '.results[] | select(.command == $n) | .median' "$work/$1.json"; }
# paired NAME A B: the median over the rounds of A's median / B's median in
# the same round. The machine's speed changes from round to round (the host
# moves a median by 20 % now and then), not within one, so the pairs cancel it.
paired() {
  jq -s -r --arg a "$2" --arg b "$3" '
    def med: sort | length as $n | if $n % 2 == 1 then .[($n - 1) / 2] else (.[$n / 2 - 1] + .[$n / 2]) / 2 end;
    def of($c): .results[] | select(.command == $c) | .times | med;
    [.[] | of($a) / of($b)] | med' "$work/$1".round*.json
}

# ------------------------------------------------------------- instructions
echo "==> instructions (callgrind)" >&2
instructions() {  # total Ir of the process started by "$@", its children not traced
  local out="$work/callgrind.$1"
  shift
  "$valgrind" --tool=callgrind --trace-children=no --callgrind-out-file="$out" \
    "$@" >/dev/null 2>"$out.log" || true
  sed -n 's/^totals: *//p' "$out" | head -n 1
}
ir_nm="$(instructions tov-nm "$bin/tov-nm" lib.a)"
ir_nm_launcher="$(instructions launcher-nm "$launcher" "$real_nm" --plugin "$plugin" lib.a)"
rm -f out.a
ir_ar="$(instructions tov-ar "$bin/tov-ar" rcs out.a $objects)"
rm -f out.a
ir_ar_launcher="$(instructions launcher-ar "$launcher" "$real_ar" --plugin "$plugin" rcs out.a $objects)"

# --------------------------------------------------------------------- heap
echo "==> heap (memcheck)" >&2
heap_bytes() {  # NAME PATH COMMAND...: total bytes allocated by COMMAND's own process
  local log="$work/memcheck.$1" path="$2"
  shift 2
  PATH="$path" "$valgrind" --tool=memcheck --trace-children=no --log-file="$log.%p" "$@" \
    >/dev/null 2>&1 || true
  cat "$log".* | sed -n 's/.*total heap usage: .* allocs, .* frees, \([0-9,]*\) bytes allocated.*/\1/p' |
    tr -d , | tail -n 1
}
long_path=""
for i in $(seq -w 1 999); do long_path="$long_path/nonexistent/bench/dir$i:"; done
long_path="$long_path$PATH"
many_args=(--version)
for i in $(seq 1 9999); do many_args+=(lib.a); done
# The PATH list is only built when the tool is looked for along it: the rows
# with PATH take the target's nm out of the tree and put the prefixed name at
# the end of PATH.
heap_base="$(heap_bytes base "$PATH" "$bin/tov-nm" lib.a)"
heap_args="$(heap_bytes args "$PATH" "$bin/tov-nm" "${many_args[@]}")"
pathbin="$work/pathbin"
mkdir -p "$pathbin"
ln -s "$real_nm" "$pathbin/$triple-nm"
mv "${tooldir}nm" "$work/nm-aside"
short_path="$PATH:$pathbin"
long_path="$long_path:$pathbin"
heap_short="$(heap_bytes short "$short_path" "$bin/tov-nm" lib.a)"
heap_path="$(heap_bytes path "$long_path" "$bin/tov-nm" lib.a)"
mv "$work/nm-aside" "${tooldir}nm"
# What a run needs for its arguments and PATH: the tool's argument vector
# (count + 4 pointers), and for PATH the splitting buffer (length + 3) and per
# entry one list record (16 bytes) with its copied prefix ("/" added, NUL).
path_need() {
  awk -v p="$1" 'BEGIN { n = split(p, e, ":"); t = length(p) + 3;
    for (i = 1; i <= n; i++) { l = length(e[i]); if (l == 0) l = 2; else if (substr(e[i], l) != "/") l++; t += 16 + l + 1 }
    print t }'
}
# The tool's argument vector (argc + 4 pointers), and for more than 59
# arguments the shell's vector that the back end builds on the heap before a
# PATH-search start (argc + 5 pointers; up to 64 fit on the parent's stack).
args_need() {
  local n=$(( ($1 + 4) * 8 ))
  [ $(( $1 + 5 )) -gt 64 ] && n=$(( n + ($1 + 5) * 8 ))
  echo $n
}

# ---------------------------------------------------------- the libraries
echo "==> process library (pex_bench)" >&2
# Launches on the one CPU, like the wall times; the pipeline's three stages
# run at once and get the whole machine.
"${pin[@]}" "$build/bench/pex_bench" --benchmark_filter='^launch_' --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/launch.json" --benchmark_out_format=json >/dev/null
"$build/bench/pex_bench" --benchmark_filter='^pipeline_' --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/pipeline.json" --benchmark_out_format=json >/dev/null
"$build/bench/pex_bench" --benchmark_filter='^capture_' --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/capture.json" --benchmark_out_format=json >/dev/null
"$build/bench/pex_bench" --benchmark_filter='^stream_' --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$work/stream.json" --benchmark_out_format=json >/dev/null
echo "==> search scale (search_bench)" >&2
"$build/bench/search_bench" --benchmark_format=json --benchmark_out="$work/search.json" \
  --benchmark_out_format=json >/dev/null
# Real time in nanoseconds of one benchmark: the median of its repetitions
# when it has them, else its single run.
bench_ns() {
  jq -r --arg n "$2" '
    def ns: .real_time * ({"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[.time_unit]);
    [.benchmarks[] | select(.run_name | startswith($n + "/"))] as $runs
    | ([$runs[] | select(.aggregate_name == "median")] | first // $runs[0]) | ns' "$work/$1.json"
}
launch() { bench_ns launch "launch_$1"; }
pipeline() { bench_ns pipeline "pipeline_$1"; }
capture() { bench_ns capture "capture_$1"; }
stream() { bench_ns stream "stream_$1"; }
find_ns() { bench_ns search "find_a_file_along/entries:$1/found:$2"; }
split_ns() { bench_ns search "prefix_from_string_over/bytes:$1"; }
split_components() {
  jq -r --arg n "prefix_from_string_over/bytes:$1/" \
    '[.benchmarks[] | select(.run_name | startswith($n))][0].components' "$work/search.json"
}

# --------------------------------------------------- the static wrapper
# tov-nm linked statically (TOV_STATIC_WRAPPERS=ON, a build of the wrappers
# of its own with the main build's compilers and archiver, TOV_BENCH_STATIC_BUILD_DIR,
# default <build>-static), in trees wired like the two above, measured in
# the same rounds as the dynamic tov-nm and the launcher: wall time of
# tov-nm lib.a and of tov-nm with `true` as nm, and the instructions of its
# own process. Its rows close the table.
static_bench() {
  local static_build="${TOV_BENCH_STATIC_BUILD_DIR:-$build-static}" cc cxx ar ranlib link_flags=""
  cc="$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
  cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
  ar="$(sed -n 's/^CMAKE_AR:[A-Z]*=//p' "$build/CMakeCache.txt")"
  ranlib="$(sed -n 's/^CMAKE_RANLIB:[A-Z]*=//p' "$build/CMakeCache.txt")"
  # A GCC link would load GCC's own LTO plugin into the linker.
  "$cxx" --version 2>/dev/null | grep -q "Free Software Foundation" && link_flags=-fno-use-linker-plugin
  echo "==> building the static wrappers (Release, TOV_STATIC_WRAPPERS=ON) in $static_build" >&2
  cmake -S "$root" -B "$static_build" -DCMAKE_BUILD_TYPE=Release -DTOV_WERROR=ON -DTOV_BUILD_TESTS=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" \
    -DCMAKE_AR="$ar" -DCMAKE_RANLIB="$ranlib" -DTOV_STATIC_WRAPPERS=ON >/dev/null
  cmake --build "$static_build" -j "$(jobs)" >/dev/null
  if readelf -lW "$static_build/bin/tov-nm" | grep -q INTERP; then fail "the static tov-nm has a program interpreter"; fi
  local dynamic_build="$tree_build"
  tree_build="$static_build"
  wire_tree "$work/static-tree" "$real_ar" "$real_nm" "$real_ranlib" "$llvm_gold"
  static_bin="$tree_bin"
  wire_tree "$work/static-noop-tree" "$true_program" "$true_program" "$true_program" "$work/empty-plugin.so"
  static_noop_bin="$tree_bin"
  tree_build="$dynamic_build"
  [ "$("$static_bin/tov-nm" lib.a)" = "$("$real_nm" --plugin "$plugin" lib.a)" ] ||
    fail "the static tov-nm and nm --plugin disagree on lib.a"
  echo "==> the static wrapper: wall time (hyperfine) and instructions (callgrind)" >&2
  wall static_nm "" \
    static "$static_bin/tov-nm lib.a" \
    tov-nm "$bin/tov-nm lib.a" \
    launcher "$launcher $real_nm --plugin $plugin lib.a"
  wall static_noop "" \
    static "$static_noop_bin/tov-nm lib.a" \
    tov-nm "$noop_bin/tov-nm lib.a" \
    launcher "$launcher $true_program --plugin $noop_plugin lib.a"
  ir_static_nm="$(instructions static-nm "$static_bin/tov-nm" lib.a)"
}
static_rows() {
  local w what r reference
  for w in static_nm static_noop; do
    what="tov-nm lib.a"
    [ $w = static_noop ] && what="tov-nm with \`true\` as nm"
    for reference in tov-nm launcher; do
      r="$(calc "$(paired $w static $reference)")"
      row "wall, static $what vs $([ $reference = tov-nm ] && echo "the dynamic tov-nm" || echo "minimal launcher")" \
        "$(ms "$(median $w static)") ms" "$(ms "$(median $w $reference)") ms" "$r" "(context)" "-"
    done
  done
  row "instructions of the static tov-nm's own process vs the dynamic tov-nm's" "$ir_static_nm Ir" "$ir_nm Ir" \
    "$(calc "$ir_static_nm / $ir_nm")" "(context)" "-"
  row "instructions of the static tov-nm's own process vs the launcher's" "$ir_static_nm Ir" "$ir_nm_launcher Ir" \
    "$(calc "$ir_static_nm / $ir_nm_launcher")" "(context)" "-"
}
static_bench

# ------------------------------------------------------------------ the table
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
# verdict VALUE OP LIMIT: "met" or "MISSED"
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
  ok = (op == "<=") ? v <= l : (op == "<") ? v < l : 0; print ok ? "met" : "MISSED" }'; }
ms() { calc "$1 * 1000" 2; }
us() { calc "$1 / 1000" 1; }
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }

echo
echo "tov performance, $(date -u +%Y-%m-%d), $(nproc)-core $(uname -m), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1);" \
  "load average $load_at_start at the start, $(cut -d' ' -f1 /proc/loadavg) at the end"
echo
row "figure" "tov" "reference" "ratio" "target" "verdict"
row "---" "---:" "---:" "---:" "---" "---"

for w in nm ar noop; do
  case $w in
    nm) what="tov-nm lib.a"; t="$(median $w tov-nm)" ;;
    ar) what="tov-ar rcs out.a (4 objects)"; t="$(median $w tov-ar)" ;;
    noop) what="tov-nm with \`true\` as nm"; t="$(median $w tov-nm)" ;;
  esac
  tool="tov-nm"; [ $w = ar ] && tool="tov-ar"
  r="$(calc "$(paired $w $tool direct)")"
  row "wall, $what vs the tool directly" "$(ms "$t") ms" "$(ms "$(median $w direct)") ms" "$r" "(context)" "-"
  r="$(calc "$(paired $w $tool launcher)")"
  row "wall, $what vs minimal launcher" "$(ms "$t") ms" "$(ms "$(median $w launcher)") ms" "$r" "≤ 1.03" \
    "$(if [ $w = nm ]; then verdict "$r" "<=" 1.03; else echo "(context: $(verdict "$r" "<=" 1.03))"; fi)"
  r="$(calc "$(paired $w $tool shell)")"
  row "wall, $what vs one-line shell wrapper" "$(ms "$t") ms" "$(ms "$(median $w shell)") ms" "$r" "< 1" \
    "$(if [ $w = nm ]; then verdict "$r" "<" 1; else echo "(context: $(verdict "$r" "<" 1))"; fi)"
done

for w in nm ar; do
  if [ $w = nm ]; then t=$ir_nm; l=$ir_nm_launcher; else t=$ir_ar; l=$ir_ar_launcher; fi
  r="$(calc "$t / $l")"
  row "instructions of tov-$w's own process vs the launcher's" "$t Ir" "$l Ir" "$r" "≤ 1.25" "$(verdict "$r" "<=" 1.25)"
done

# Heap: the part not explained by arguments and PATH must stay within 4 KiB.
path_entries() { awk -v p="$1" 'BEGIN { print split(p, e, ":") }'; }
heap_row() {  # LABEL TOTAL ARGC(program name included) [PATH, when the tool is looked for along it]
  local need fixed what="args"
  need=$(args_need "$3")
  if [ $# -ge 4 ]; then need=$(( need + $(path_need "$4") )); what="args + PATH"; fi
  fixed=$(( $2 - need ))
  row "heap, one tov-nm run: $1" "$2 B" "$need B for $what" "$fixed B beyond" "≤ 4096 B beyond" \
    "$(verdict "$fixed" "<=" 4096)"
}
heap_row "tool in the tree, 1 argument" "$heap_base" 2
heap_row "tool along PATH, $(path_entries "$short_path") PATH entries" "$heap_short" 2 "$short_path"
heap_row "tool along PATH, $(path_entries "$long_path") PATH entries" "$heap_path" 2 "$long_path"
heap_row "10,000 arguments" "$heap_args" $(( ${#many_args[@]} + 1 ))
per_entry="$(calc "($heap_path - $heap_short) / ($(path_entries "$long_path") - $(path_entries "$short_path"))" 1)"
per_arg="$(calc "($heap_args - $heap_base) / (${#many_args[@]} + 1 - 2)" 1)"
row "heap growth per PATH entry / per argument" "$per_entry B / $per_arg B" "-" "-" "linear" "-"

t="$(launch pex_one)"; p="$(launch posix_spawn)"
r="$(calc "$t / $p")"
row "one launch of true: pex_one vs posix_spawn+waitpid" "$(us "$t") µs" "$(us "$p") µs" "$r" "≤ 1.00" "$(verdict "$r" "<=" 1.00)"
c="$(launch tov_run)"
r="$(calc "$c / $t")"
row "one launch of true: tov::run (C++ face) vs pex_one" "$(us "$c") µs" "$(us "$t") µs" "$r" "≤ 1.05" "$(verdict "$r" "<=" 1.05)"
s="$(launch command_spawn)"; p="$(launch posix_spawn)"
r="$(calc "$s / $p")"
row "one launch of true: tov::command::spawn()+wait() vs posix_spawn+waitpid" "$(us "$s") µs" "$(us "$p") µs" "$r" "≤ 1.05" "$(verdict "$r" "<=" 1.05)"
f="$(launch fork_execv)"; v="$(launch vfork_execv)"
row "one launch of true: pex_one vs fork+execv+waitpid" "$(us "$t") µs" "$(us "$f") µs" "$(calc "$t / $f")" "(context)" "-"
row "one launch of true: pex_one vs vfork+execv+waitpid" "$(us "$t") µs" "$(us "$v") µs" "$(calc "$t / $v")" "(context)" "-"
t="$(pipeline pex)"; h="$(pipeline by_hand)"
r="$(calc "$t / $h")"
row "100 MB through producer \\| cat \\| consumer: pex pipes vs pipe+posix_spawn" "$(calc "$t / 1e6" 1) ms" "$(calc "$h / 1e6" 1) ms" "$r" "≤ 1.05" "$(verdict "$r" "<=" 1.05)"
t="$(capture tov)"; h="$(capture by_hand)"
r="$(calc "$t / $h")"
row "100 MiB of output into a string: tov::capture vs pipe+posix_spawn+read loop" "$(calc "$t / 1e6" 1) ms" "$(calc "$h / 1e6" 1) ms" "$r" "≤ 1.00" "$(verdict "$r" "<=" 1.00)"
t="$(capture tov_output)"
row "100 MiB of output into a string: tov::output (both pipes polled) vs the same loop" "$(calc "$t / 1e6" 1) ms" "$(calc "$h / 1e6" 1) ms" "$(calc "$t / $h")" "(context)" "-"
t="$(stream stdout_pipe)"; h="$(stream by_hand)"
r="$(calc "$t / $h")"
row "100 MiB read 64 KiB at a time: child::stdout_pipe().read_some vs pipe+posix_spawn+read loop" "$(calc "$t / 1e6" 1) ms" "$(calc "$h / 1e6" 1) ms" "$r" "≤ 1.00" "$(verdict "$r" "<=" 1.00)"

for found in 1 0; do
  if [ $found = 1 ]; then what="found at the end"; else what="not found"; fi
  per=()
  for n in 1 100 10000; do per+=("$(calc "$(find_ns $n $found) / $n" 1)"); done
  r="$(calc "${per[2]} / ${per[1]}" 2)"
  row "find_a_file, $what: ns per entry at 1 / 100 / 10,000 entries" "${per[0]} / ${per[1]} / ${per[2]}" "-" \
    "$r (10,000 vs 100)" "≤ 2 (flat)" "$(verdict "$r" "<=" 2)"
done
per=()
for b in 1024 32768 1048576; do per+=("$(calc "$(split_ns $b) / $(split_components $b)" 1)"); done
r="$(calc "${per[2]} / ${per[1]}" 2)"
row "prefix_from_string, ns per component at 1 KiB / 32 KiB / 1 MiB ($(split_components 1048576) components)" \
  "${per[0]} / ${per[1]} / ${per[2]}" "-" "$r (1 MiB vs 32 KiB)" "≤ 2 (flat)" "$(verdict "$r" "<=" 2)"

static_rows
