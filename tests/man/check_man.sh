#!/bin/sh
# Checks one generated manual page of the wrappers: groff formats it without a
# single warning and within 78 columns, and the text a reader sees names the
# program and carries the wrappers' messages byte for byte.
# The examples' shell variable tc must come out as ROOT, and each PATH given
# must be in the text, broken across lines only after a "/".
# Usage: check_man.sh PAGE NAME TOOL TRIPLE ROOT [PATH...]
set -u
if [ $# -lt 5 ]; then
  echo "usage: check_man.sh PAGE NAME TOOL TRIPLE ROOT [PATH...]" >&2
  exit 2
fi
page=$1 name=$2 tool=$3 triple=$4 root=$5
shift 5
here=$(dirname "$0")
export LC_ALL=C

if ! command -v groff >/dev/null 2>&1; then
  echo "check_man: groff is not installed (Debian package groff-base or groff)" >&2
  exit 1
fi
if [ ! -r "$page" ]; then
  echo "check_man: $page: no such page (configure the build first)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/check_man.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "check_man: $page: $*" >&2
  status=1
}

# Every placeholder of the source was filled in.
if grep -n '@[A-Za-z_][A-Za-z0-9_]*@' "$page" >"$work/left"; then
  fail "placeholders left unfilled:"
  cat "$work/left" >&2
fi

# groff formats the page with every warning turned on, and says nothing:
# no line it cannot break, whatever the length of the configured paths.
groff -man -Tutf8 -ww -z "$page" >/dev/null 2>"$work/warnings"
rc=$?
if [ $rc -ne 0 ]; then
  fail "groff exited with status $rc"
fi
if [ -s "$work/warnings" ]; then
  fail "groff warned:"
  cat "$work/warnings" >&2
fi

sh "$here/render_man.sh" "$page" | sed 's/^ *//' >"$work/text"

# The header and the NAME line name this program.
upper=$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')
case $(sed -n 1p "$work/text") in
  "$upper(1) "*) ;;
  *) fail "header does not begin with $upper(1): $(sed -n 1p "$work/text")" ;;
esac
name_line=$(awk 'found && NF { print; exit } $0 == "NAME" { found = 1 }' "$work/text")
case $name_line in
  "$name - "*) ;;
  *) fail "NAME section does not begin with '$name - ': '$name_line'" ;;
esac

# The messages, each on a line of its own and exactly as the wrappers write them.
while IFS= read -r message; do
  grep -Fxq -- "$message" "$work/text" || fail "no line reads exactly: $message"
done <<'MESSAGES'
Usage: tov-ar [-B prefix] ar arguments ...
%s: Cannot find plugin '%s'
%s: Cannot find binary '%s'
%s: a wrapper's tool started a wrapper again (TOV_WRAPPER_DEPTH=%s)
Error running %s: %s
%s terminated with signal %d [%s]%s
out of memory allocating %lu bytes after a total of %lu bytes
%s: error trying to exec '%s': %s: %s
MESSAGES

# Names a user types, as typed.
for word in --plugin "$triple-$tool" TOV_EXEC_PREFIX TOV_DEBUG TOV_WRAPPER_DEPTH "-B dir" "$name"; do
  grep -Fq -- "$word" "$work/text" || fail "does not contain: $word"
done

# Only the archiver puts a dash before its first argument.
if [ "$tool" = ar ]; then
  grep -Fq -- "-rcs" "$work/text" || fail "tov-ar's page does not explain the dash rule (-rcs)"
else
  if grep -Fq -- "-rcs" "$work/text"; then
    fail "the dash rule belongs to tov-ar's page only"
  fi
fi

# The examples' root: the lines that set tc, run by the shell.
got_root=$(env -i sh -c "$(sed -n '/^tc=/p' "$work/text")"'
printf %s "$tc"')
[ "$got_root" = "$root" ] || fail "the examples set tc to '$got_root', not '$root'"

# Each path is whole, or broken only after a "/": the text with every line
# that ends in "/" joined to the next.
awk '/\/$/ { printf "%s", $0; next } { print }' "$work/text" >"$work/joined"
for path in "$@"; do
  grep -Fq -- "$path" "$work/joined" || fail "the path $path is not in the text, or broken elsewhere than after a /"
done

# No rendered line runs past the 78 columns of a terminal page.
groff -man -Tascii -P-c -P-b -P-u "$page" 2>/dev/null |
  awk 'length($0) > 78 { print "line " NR ", " length($0) " columns: " $0 }' >"$work/wide"
if [ -s "$work/wide" ]; then
  fail "lines wider than 78 columns:"
  cat "$work/wide" >&2
fi

if [ $status -ne 0 ]; then
  echo "---- rendered text of $page ----" >&2
  cat "$work/text" >&2
fi
exit $status
