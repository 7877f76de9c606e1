# shellcheck shell=bash
# The one check helper of the shell tests, sourced by them (bash):
#
#   check WHAT COMMAND...   runs COMMAND; writes "ok   - WHAT" when it
#                           succeeds, else "FAIL - WHAT" and counts the
#                           failure. The script goes on either way (check
#                           itself returns 0, also under set -e).
#   on_exit COMMAND         a shell command to run when the script exits
#                           (removing its scratch directory), in the order
#                           given; the helper owns the EXIT trap.
#
# When the script exits with status 0 after a failed check, it exits with 1
# instead, after "N failure(s)": a failed check can never end in a pass.
check_failures=0
check_on_exit=()

check() {
  local what="$1"
  shift
  if "$@"; then
    echo "ok   - $what"
  else
    echo "FAIL - $what"
    check_failures=$((check_failures + 1))
  fi
  return 0
}

on_exit() { check_on_exit+=("$1"); }

check_exit() {
  local status=$? command
  for command in "${check_on_exit[@]}"; do
    eval "$command" || true
  done
  if [ "$check_failures" -gt 0 ]; then
    echo "$check_failures failure(s)"
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
}
trap check_exit EXIT
