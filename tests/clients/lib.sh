# shellcheck shell=bash
# Shared by the client tests: settings, skipping, bounded commands, the tree
# and the index check. Sourced with the test's name=value arguments; brings
# the shell tests' check and on_exit (tests/common/check.sh).
#
# A test skips (exit 77) when a tool it needs is missing, unless
# TOV_REQUIRE_REAL_TOOLS is set (as in CI): then it fails.
set -euo pipefail
for setting in "$@"; do
  declare "cfg_${setting%%=*}=${setting#*=}"
done
export LC_ALL=C
. "$(dirname "${BASH_SOURCE[0]}")/../common/check.sh"

# fail WHAT : the test ends here, failed.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok   - $*"; }
# step NAME COMMAND... : runs COMMAND bounded, its output kept in
# <work>/NAME.log and shown when it fails; the test then ends.
step() {
  local name="$1"
  shift
  bounded "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "$name: $*"; }
}
unavailable() {
  [ -n "${TOV_REQUIRE_REAL_TOOLS:-}" ] && fail "$* (TOV_REQUIRE_REAL_TOOLS is set)"
  echo "skipped: $*"
  exit 77
}
need() {  # need COMMAND... : each must be on PATH
  local c
  for c in "$@"; do command -v "$c" >/dev/null || unavailable "missing $c"; done
}

# Every outside command runs in its own process group, killed as a whole at
# the deadline, so that no build system left behind can run away.
bounded() { timeout -k 10 "${TOV_CLIENT_DEADLINE:-600}" "$@"; }

# The real tools, always called with --plugin.
real_ar="$(command -v "${cfg_tool_prefix}ar" || true)"
real_nm="$(command -v "${cfg_tool_prefix}nm" || true)"
real_ranlib="$(command -v "${cfg_tool_prefix}ranlib" || true)"
plugin="${cfg_plugin:-}"
need_real_tools() {
  [ -n "$real_ar" ] && [ -n "$real_nm" ] && [ -n "$real_ranlib" ] ||
    unavailable "missing ${cfg_tool_prefix}ar, nm or ranlib"
  [ -f "$plugin" ] || unavailable "missing the LLVM plugin LLVMgold.so"
  need clang
}

# The installed tree of the fixture (clients.setup), and a scratch directory
# for this test under the build tree.
tree="$cfg_work/tree"
triple="$cfg_triple"
work=""
start_test() {  # start_test NAME
  need_real_tools
  [ -x "$tree/bin/tov-ar" ] || fail "no installed tree at $tree (the clients.setup test did not run)"
  rm -rf "${cfg_work:?}/${1:?}"
  mkdir -p "$cfg_work/$1"
  work="$cfg_work/$1"
}

# A copy of the tree at another place, to show that it finds itself.
moved_tree() {  # moved_tree DIR
  mkdir -p "$(dirname "$1")"
  cp -a "$tree" "$1"
}

# The examples of the tree's own manual page, as a reader sees them: the
# page names the tree's place, and the commands are run as it shows them.
page_text() {
  sh "$cfg_source/tests/man/render_man.sh" "$tree/share/man/man1/tov-ar.1.gz" | sed 's/^ *//'
}
# documented START : the page's command that begins with START, with its
# continuation lines.
documented() {
  # awk reads to the end: the renderer must not die of a closed pipe.
  page_text | awk -v start="$1" '!on && !done && index($0, start) == 1 { on = 1 }
    on { print; if ($0 !~ /\\$/) { on = 0; done = 1 } }'
}
# run_documented DIR NAME START [LINE...] : runs in DIR, bounded, the page's
# lines that set tc and host, the given shell lines, and then the page's
# command that begins with START; its output in <work>/NAME.log.
run_documented() {
  local dir="$1" name="$2" start="$3"
  shift 3
  local command
  command="$(documented "$start")"
  [ -n "$command" ] || fail "the manual page has no example beginning with $start"
  {
    page_text | grep -E '^(tc|host)='
    printf '%s\n' "$@" "$command"
  } >"$work/$name.sh"
  (cd "$dir" && step "$name" bash -eu "$work/$name.sh")
  ok "the manual's command ran: $(head -n 1 <<<"$command")"
}

# The recipes of the documents, taken from them as a reader copies them.
# doc_block DOC START : the fenced block of the Markdown file DOC whose first
# line begins with START, without its fences.
doc_block() {
  awk -v start="$2" '/^```/ { if (on) exit; fence = 1; next }
    fence && index($0, start) == 1 { on = 1 } { fence = 0 } on' "$1"
}
# doc_command DOC START [WITH] : the first indented block (a command and its
# continuation lines) of DOC whose first line begins with START and that
# holds the text WITH, less its four spaces of indentation.
doc_command() {
  awk -v start="$2" -v with="${3:-}" '
    function flush() {
      if (text != "" && index(text, start) == 1 && (with == "" || index(text, with))) { printf "%s", text; done = 1 }
      text = ""
    }
    done { exit }
    /^    / { text = text substr($0, 5) "\n"; next }
    { flush() }
    END { if (!done) flush() }' "$1"
}
# run_doc DIR NAME DOC START [WITH] [-- LINE...] : runs in DIR, bounded,
# with tc naming the tree and host the compiler's triple, the given shell
# lines and then DOC's command that begins with START (and holds WITH); its
# output in <work>/NAME.log.
run_doc() {
  local dir="$1" name="$2" doc="$3" start="$4" with="" command
  shift 4
  if [ $# -gt 0 ] && [ "$1" != -- ]; then with="$1"; shift; fi
  [ $# -eq 0 ] || shift
  command="$(doc_command "$doc" "$start" "$with")"
  [ -n "$command" ] || fail "$(basename "$doc") has no command beginning with $start${with:+ and holding $with}"
  {
    printf 'tc=%q\nhost=%q\n' "$tree" "$cfg_clang_target"
    printf '%s\n' "$@" "$command"
  } >"$work/$name.sh"
  (cd "$dir" && step "$name" bash -eu "$work/$name.sh")
  ok "$(basename "$doc")'s command ran: $(head -n 1 <<<"$command")"
}

# The client project's sources in a fresh directory.
project() {  # project KIND DIR
  mkdir -p "$2"
  cp -R "$cfg_source/tests/clients/projects/$1/." "$2/"
  cp "$cfg_source/tests/clients/projects/common/"*.c "$cfg_source/tests/clients/projects/common/"*.cpp "$2/"
}

# The archive index as nm -s prints it, member names without directories
# (a thin archive names its members by path). awk reads nm's output to its
# end: nm must not die of a closed pipe.
index_of() {
  "$real_nm" --plugin "$plugin" -s "$1" |
    awk '/^Archive index:/ && !done { on = 1; next } on && /^$/ { on = 0; done = 1 } on' |
    sed 's| in .*/| in |'
}

# check_index ARCHIVE SYMBOL... : the archive's index is the one the real
# archiver makes of the same members, called directly with --plugin, and
# holds the given LTO symbols.
check_index() {
  local archive="$1"
  shift
  [ -f "$archive" ] || fail "no archive $archive"
  local d
  d="$(mktemp -d "$work/index-XXXXXX")"
  local members=() m
  mapfile -t members < <("$real_ar" --plugin "$plugin" t "$archive")
  [ ${#members[@]} -gt 0 ] || fail "$archive has no members"
  if [ "$(head -c 7 "$archive")" = "!<thin>" ]; then
    for m in "${members[@]}"; do
      case "$m" in
        /*) cp "$m" "$d/$(basename "$m")" ;;
        *) cp "$(dirname "$archive")/$m" "$d/$(basename "$m")" ;;
      esac
    done
  else
    (cd "$d" && "$real_ar" --plugin "$plugin" x "$(realpath "$archive")")
  fi
  local names=()
  for m in "${members[@]}"; do names+=("$(basename "$m")"); done
  (cd "$d" && "$real_ar" --plugin "$plugin" rcs direct.a "${names[@]}")
  index_of "$archive" >"$d/index"
  index_of "$d/direct.a" >"$d/direct-index"
  diff -u "$d/direct-index" "$d/index" >&2 || fail "the index of $archive differs from the direct ar --plugin call"
  local s
  for s in "$@"; do
    grep -q "^$s in " "$d/index" || { cat "$d/index" >&2; fail "the index of $archive lacks $s"; }
  done
  ok "index of $(basename "$archive") as made by ${cfg_tool_prefix}ar --plugin, with $*"
}

# members_are_bitcode ARCHIVE : every member is LLVM bitcode (magic "BC"
# 0xC0DE), not a plain ELF object.
members_are_bitcode() {
  local d m
  d="$(mktemp -d "$work/members-XXXXXX")"
  (cd "$d" && "$real_ar" --plugin "$plugin" x "$(realpath "$1")") || return 1
  for m in "$d"/*; do
    [ "$(od -An -tx1 -N4 "$m" | tr -d ' \n')" = 4243c0de ] || { echo "$(basename "$m") is not bitcode" >&2; return 1; }
  done
}

# index_matches_llvm_nm ARCHIVE : the archive's index names the very
# symbols that LLVM's own nm (llvm-nm-14, which reads bitcode without a
# plugin) finds defined in its members, each in its member.
index_matches_llvm_nm() {
  local d
  d="$(mktemp -d "$work/llvm-nm-XXXXXX")"
  index_of "$1" | sort >"$d/index"
  llvm-nm-14 --extern-only --defined-only --print-file-name "$1" |
    awk '{ file = $1; sub(/:$/, "", file); sub(/^.*:/, "", file); print $NF " in " file }' | sort >"$d/llvm-nm"
  [ -s "$d/index" ] || { echo "$1 has no index" >&2; return 1; }
  diff -u "$d/llvm-nm" "$d/index" >&2
}
