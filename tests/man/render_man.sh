#!/bin/sh
# Renders a manual page as a reader sees it in a UTF-8 terminal, with the
# hyphens, minus signs and quotes told apart: an unescaped "-" comes out as
# U+2010 and a plain "'" as U+2019, so that ASCII "-" and "'" appear only
# where the page wrote them as literal characters, as a command needs them.
# Usage: render_man.sh PAGE (plain or gzip-compressed) > TEXT
set -u
page=$1
export LC_ALL=C
tmac=$(mktemp "${TMPDIR:-/tmp}/render_man.XXXXXX") || exit 1
trap 'rm -f "$tmac"' EXIT
# The rules go after .TH, which loads the macros' own character mappings.
cat >"$tmac" <<'TMAC'
.char - \[hy]
.char \- \N'45'
.char ' \[cq]
.char ` \[oq]
TMAC
case $page in
  *.gz) gzip -dc "$page" ;;
  *) cat "$page" ;;
esac | sed "/^\.TH /r $tmac" | groff -man -Tutf8 -P-c -P-b -P-u 2>/dev/null |
  sed -e 's/.\x08//g' -e 's/ *$//'
