#!/usr/bin/env bash
# Runs a command under strace and fails when any process it starts runs a
# binutils archiver, indexer or symbol lister (ar, ranlib, nm, cross or
# host, by any name ending in them) without an explicit --plugin: started
# bare, binutils load every plugin in the system's plugin folder. The tov
# wrappers themselves are exempt, and so are scripts (a file that begins
# with "#!", such as a shim that adds --plugin): the tools they start are
# checked in turn.
#
#   scripts/check_plugin_calls.sh COMMAND [ARGUMENT...]
#
# Exit status: the command's when it failed, else 1 when a bare start was
# seen, else 0. TOV_TRACE_DIR keeps the traces there.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: check_plugin_calls.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
command -v strace >/dev/null || { echo "check_plugin_calls: strace is missing (Debian package strace)" >&2; exit 2; }
if [ -n "${TOV_TRACE_DIR:-}" ]; then
  traces="$TOV_TRACE_DIR"
  mkdir -p "$traces"
else
  traces="$(mktemp -d "${TMPDIR:-/tmp}/tov-trace-XXXXXX")"
  trap 'rm -rf "$traces"' EXIT
fi

status=0
strace -f -ff -qq -e trace=execve -s 4096 -o "$traces/exec" -- "$@" || status=$?

# One file per process, so no call is split across lines. A successful
# start: execve("path", ["argv0", "arg1", ...], ...) = 0
bare="$(find "$traces" -name 'exec.*' -type f -print0 |
  xargs -0 -r cat |
  awk '
    /^execve\(/ && / = 0$/ {
      path = $0; sub(/^execve\("/, "", path); sub(/".*/, "", path)
      name = path; sub(/.*\//, "", name)
      if (name ~ /^tov-/) next
      if (name !~ /(^|-)(ar|ranlib|nm)$/) next
      checked++
      if (index($0, "\", \"--plugin\", \"") == 0) print
    }
    END { print "#checked " checked + 0 }')"
checked="$(sed -n 's/^#checked //p' <<<"$bare")"
found="$(grep -v '^#checked ' <<<"$bare" || true)"
bare=""
while IFS= read -r line; do
  [ -n "$line" ] || continue
  path="${line#execve(\"}"
  path="${path%%\"*}"
  if [ -f "$path" ] && [ "$(head -c 2 "$path")" = "#!" ]; then continue; fi
  bare+="$line"$'\n'
done <<<"$found"
if [ -n "$bare" ]; then
  echo "check_plugin_calls: started without --plugin:" >&2
  echo "$bare" >&2
  [ $status -ne 0 ] || status=1
else
  echo "check_plugin_calls: $checked start(s) of ar, ranlib or nm, each with --plugin"
fi
exit $status
