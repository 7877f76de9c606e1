#!/bin/bash
# The three wrappers under valgrind's memcheck on the end-to-end cases: a tool
# that succeeds or exits with a status, the usage error, a missing plugin, a
# missing tool, a tool killed by a signal and a tool that cannot be started,
# plus the ways of locating the tree. Any invalid read or write or use of an
# uninitialised value fails the test. Leaks are not errors: the wrappers keep
# what they build until they exit, right after the tool. Only the wrapper
# runs under valgrind, not the tool.
# Arguments: name=value settings, see tests/robust/CMakeLists.txt.
set -u

for setting in "$@"; do
  declare "cfg_${setting%%=*}=${setting#*=}"
done

if [ -n "${cfg_sanitize:-}" ]; then
  echo "memcheck: skipped, the wrappers are built with sanitizers (${cfg_sanitize})"
  exit 77
fi
valgrind=$(command -v valgrind) || {
  echo "memcheck: valgrind is not installed (Debian package valgrind); this test needs it" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tov-memcheck-XXXXXX") || exit 1
. "$(dirname "$0")/../common/check.sh"
on_exit 'rm -rf "$work"'
chmod 755 "$work"
mkdir -m 777 "$work/logs"

. "$(dirname "$0")/../common/tree.sh" "$cfg_build"

# An installation tree, with `tool_file` for every tool when given and a
# plugin file when `with_plugin`. Prints the wrappers' directory.
make_tree() {
  local root=$1 with_plugin=$2 tool_file=$3
  install_tree "$root" || return 1
  [ "$with_plugin" = yes ] && echo "not a shared object" >"$tree_plugin"
  if [ -n "$tool_file" ]; then
    for tool in ar ranlib nm; do cp "$tool_file" "$tree_tooldir$tool" || return 1; done
  fi
  echo "$tree_bin"
}

# A tool that cannot be started. Under valgrind an execve that fails in the
# kernel ends the child with valgrind's own status 101, so the failure has to
# be one that valgrind finds first and hands back to the program: a tool that
# may be executed but not read, which valgrind reads before it starts
# anything. Root reads everything, so as root that case runs as nobody.
unstartable_as=()
if [ "$(id -u)" = 0 ]; then
  setpriv=$(command -v setpriv) || { echo "memcheck: setpriv (util-linux) is needed as root" >&2; exit 1; }
  unstartable_as=("$setpriv" --reuid=65534 --regid=65534 --clear-groups)
fi
good=$(make_tree "$work/good" yes "$cfg_test_child") || exit 1
no_plugin=$(make_tree "$work/no-plugin" no "$cfg_test_child") || exit 1
no_tool=$(make_tree "$work/no-tool" yes "") || exit 1
unstartable=$(make_tree "$work/unstartable-tree" yes "$cfg_test_child") || exit 1
for tool in ar ranlib nm; do
  chmod 111 "$(realpath -m "$work/unstartable-tree/$tov_rel_tooldir$tool")"
done
if ! "${unstartable_as[@]}" test -x "$work/logs"; then
  echo "memcheck: $work cannot be reached as nobody" >&2
  exit 1
fi
mkdir -p "$work/b" "$work/path" "$work/loose"
cp "$good"tov-ar "$good"tov-ranlib "$good"tov-nm "$work/loose"
echo "not a shared object" >"$work/b/$tov_plugin_file"
for tool in ar ranlib nm; do
  cp "$cfg_test_child" "$work/b/$tool"
  cp "$cfg_test_child" "$work/path/$tov_triple-$tool"
done

# The tools (the helper child) log their arguments, then run what a case adds.
tool_script="|log|$work/tool.log"
export TOV_TEST_CHILD="$tool_script"
unset TOV_EXEC_PREFIX
cases=0
as_user=()

# memcheck_case NAME EXPECTED_STATUS EXPECTED_STDERR_TEXT -- ENV... -- COMMAND...
# Runs the command under memcheck with the given extra environment; a check
# that memcheck found nothing and the command ended as expected.
memcheck_case() {
  local name=$1 expected=$2 text=$3
  shift 3
  [ "$1" = -- ] && shift
  local env_args=()
  while [ "$1" != -- ]; do env_args+=("$1"); shift; done
  shift
  local log="$work/logs/valgrind.$cases.log"
  cases=$((cases + 1))
  env "${env_args[@]}" "${as_user[@]}" "$valgrind" --tool=memcheck --error-exitcode=99 --track-origins=yes \
    --trace-children=no --child-silent-after-fork=yes --leak-check=no --log-file="$log" \
    "$@" >"$work/out" 2>"$work/err"
  local status=$?
  local problem=""
  if grep -Eq 'Invalid (read|write|free)|uninitialised|Conditional jump|Syscall param|Mismatched free' "$log"; then
    problem="memcheck reported errors"
  elif ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    problem="no clean error summary"
  elif [ "$status" != "$expected" ]; then
    problem="exit status $status, expected $expected"
  elif [ -n "$text" ] && ! grep -qF -- "$text" "$work/err"; then
    problem="standard error lacks '$text'"
  fi
  if [ -n "$problem" ]; then
    echo "$name: $problem" >&2
    echo "--- standard error:" >&2
    cat "$work/err" >&2
    echo "--- valgrind:" >&2
    cat "$log" >&2
  fi
  check "$name" test -z "$problem"
}

for w in tov-ar tov-ranlib tov-nm; do
  tool=${w#tov-}
  memcheck_case "$w success" 0 "" -- PATH=/nonexistent -- "$good$w" rcs lib.a a.o
  memcheck_case "$w no arguments" 0 "" -- PATH=/nonexistent -- "$good$w"
  memcheck_case "$w exit status 3" 3 "" -- PATH=/nonexistent TOV_TEST_CHILD="$tool_script|exit|3" -- "$good$w" x
  memcheck_case "$w usage" 1 "Usage: tov-ar [-B prefix] ar arguments ..." -- PATH=/nonexistent -- "$good$w" x -B
  memcheck_case "$w cannot find plugin" 1 "Cannot find plugin '$tov_plugin_file'" -- PATH=/nonexistent -- "$no_plugin$w" x
  memcheck_case "$w cannot find binary" 1 "Cannot find binary '$tov_triple-$tool'" -- PATH=/nonexistent -- "$no_tool$w" x
  memcheck_case "$w cannot find binary, PATH unset" 1 "Cannot find binary '$tov_triple-$tool'" -- -u PATH -- "$no_tool$w" x
  memcheck_case "$w signal" 1 "terminated with signal 15" -- PATH=/nonexistent TOV_TEST_CHILD="$tool_script|raise|15" -- "$good$w" x
  as_user=("${unstartable_as[@]}")
  memcheck_case "$w failed start" 1 ": execvp" -- PATH=/nonexistent -- "$unstartable$w" x
  as_user=()
  memcheck_case "$w -B separate" 0 "" -- PATH=/nonexistent -- "$no_plugin$w" -B "$work/b" t lib.a
  memcheck_case "$w -B joined" 0 "" -- PATH=/nonexistent -- "$no_plugin$w" t "-B$work/b/" lib.a
  memcheck_case "$w -B empty" 1 "Cannot find plugin" -- PATH=/nonexistent -- "$no_plugin$w" -B "" x
  memcheck_case "$w prefixed tool on PATH" 0 "" -- "PATH=/nonexistent::$work/path" -- "$no_tool$w" x
  memcheck_case "$w TOV_EXEC_PREFIX" 0 "" -- PATH=/nonexistent "TOV_EXEC_PREFIX=$good" -- "$work/loose/$w" x
  memcheck_case "$w started by bare name" 0 "" -- "PATH=/nonexistent:$good" -- "$w" x
  memcheck_case "$w odd bytes" 0 "" -- PATH=/nonexistent -- "$good$w" "" $'new\nline' $'\xff\xfe' "%s%n"
done

echo "memcheck: $cases cases, $check_failures failed"
