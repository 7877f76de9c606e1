#!/usr/bin/env bash
# Runs a command under strace and fails when any process it starts loads or
# could load a plugin nobody named:
#  - a start of a binutils archiver, indexer or symbol lister (ar, ranlib,
#    nm, cross or host, by any name ending in them) without an explicit
#    --plugin: started bare, binutils load every plugin in the system's
#    plugin folder. The tov wrappers themselves are exempt, and so are
#    LLVM's tools (llvm-ar, llvm-ranlib, llvm-nm: they read LLVM bitcode
#    themselves and load no plugin) and scripts (a file that begins with
#    "#!", such as a shim that adds --plugin): the tools they start are
#    checked in turn;
#  - an open of anything in a plugin folder of binutils (a directory named
#    bfd-plugins: /usr/lib/bfd-plugins, and the cross tools' own);
#  - an open of an LTO plugin other than LLVMgold.so (liblto_plugin.so,
#    anything named like *lto*plugin*.so) as the dynamic loader opens what
#    it loads: for reading with O_CLOEXEC. It is judged by the file the open
#    reached, so that a link named like a plugin counts as what it points
#    to. Writing such a file (an installer laying out a tree), an O_PATH
#    handle on it (dpkg, lintian) or a plain read of its bytes (a checksum
#    of a tree) loads nothing.
# Only opens that succeeded count: a look for a file that is not there
# loads nothing.
#
#   scripts/check_plugin_calls.sh COMMAND [ARGUMENT...]
#
# Exit status: the command's when it failed, else 1 when a start or an open
# above was seen, else 0. TOV_TRACE_DIR keeps the traces there.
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
# -y: an open's result names the file it reached ("= 3</real/path>").
strace -f -ff -qq -y -e trace=execve,open,openat,openat2 -s 4096 -o "$traces/trace" -- "$@" || status=$?

# One file per process, so no call is split across lines. A successful
# start: execve("path", ["argv0", "arg1", ...], ...) = 0; a successful
# open: openat(AT_FDCWD</cwd>, "path", flags) = 3</reached/path>
report="$(find "$traces" -name 'trace.*' -type f -print0 |
  xargs -0 -r cat |
  awk '
    /^execve\(/ && / = 0$/ {
      path = $0; sub(/^execve\("/, "", path); sub(/".*/, "", path)
      name = path; sub(/.*\//, "", name)
      if (name ~ /^(tov|llvm)-/) next
      if (name !~ /(^|-)(ar|ranlib|nm)$/) next
      checked++
      if (index($0, "\", \"--plugin\", \"") == 0) print "exec " $0
      next
    }
    /^open(at|at2)?\(/ && / = [0-9]+<[^>]*>$/ {
      opens++
      asked = $0; sub(/^[^"]*"/, "", asked); sub(/".*/, "", asked)
      reached = $0; sub(/.* = [0-9]+</, "", reached); sub(/>$/, "", reached)
      name = reached; sub(/.*\//, "", name)
      if (asked ~ /(^|\/)bfd-plugins(\/|$)/ || reached ~ /(^|\/)bfd-plugins(\/|$)/) print "open " $0
      else if (name ~ /lto.*plugin.*\.so/ && name != "LLVMgold.so" && / O_RDONLY\|O_CLOEXEC/ && !/O_PATH/) print "open " $0
    }
    END { print "#checked " checked + 0 " " opens + 0 }')"
read -r checked opens <<<"$(sed -n 's/^#checked //p' <<<"$report")"
bare=""
while IFS= read -r line; do
  [ -n "$line" ] || continue
  path="${line#exec execve(\"}"
  path="${path%%\"*}"
  if [ -f "$path" ] && [ "$(head -c 2 "$path")" = "#!" ]; then continue; fi
  bare+="${line#exec }"$'\n'
done < <(grep '^exec ' <<<"$report" || true)
plugins="$(grep '^open ' <<<"$report" | sed 's/^open //' | sort -u || true)"
if [ -n "$bare" ]; then
  echo "check_plugin_calls: started without --plugin:" >&2
  echo "$bare" >&2
  [ $status -ne 0 ] || status=1
fi
if [ -n "$plugins" ]; then
  echo "check_plugin_calls: opened a plugin folder or an LTO plugin other than LLVMgold.so:" >&2
  echo "$plugins" >&2
  [ $status -ne 0 ] || status=1
fi
if [ -z "$bare$plugins" ]; then
  echo "check_plugin_calls: $checked start(s) of ar, ranlib or nm, each with --plugin;" \
    "$opens open(s), none of a plugin folder or of another LTO plugin"
fi
exit $status
