#!/usr/bin/env bash
# scripts/check_plugin_calls.sh over a table of cases, with stand-ins named
# like the tools (copies of true): it must catch a bare start by any such
# name, at any depth of children, and pass starts with --plugin, the
# wrappers' own starts and LLVM's tools; and with files of its own named like plugins and
# plugin folders (no real plugin is opened): it must catch an open of a file
# in a bfd-plugins folder, or a read of an LTO plugin other than LLVMgold.so
# by the file reached, and pass a look for a file that is not there and the
# writing of a file named like a plugin.
#   plugin_check_test.sh SOURCE_DIR
set -uo pipefail
src="$1"
if ! command -v strace >/dev/null; then
  [ -n "${TOV_REQUIRE_REAL_TOOLS:-}" ] && { echo "FAIL: strace missing" >&2; exit 1; }
  echo "skipped: strace missing"
  exit 77
fi
d="$(mktemp -d "${TMPDIR:-/tmp}/tov-plugin-check-XXXXXX")"
trap 'rm -rf "$d"' EXIT
for n in ar ranlib nm mips64-linux-gnuabi64-ar x86_64-linux-gnu-nm tov-ar tov-nm ld llvm-ar llvm-ranlib; do
  cp "$(type -P true)" "$d/$n"
done
# Scripts named like the tools: one adds --plugin, one does not.
mkdir -p "$d/good" "$d/bad"
printf '#!/bin/sh\nexec %s/ar --plugin p "$@"\n' "$d" >"$d/good/ar"
printf '#!/bin/sh\nexec %s/ar "$@"\n' "$d" >"$d/bad/ar"
chmod +x "$d/good/ar" "$d/bad/ar"
# Empty files named like plugins; a link named like an LTO plugin that
# reaches LLVMgold.so, and one named like LLVMgold.so that reaches another.
mkdir -p "$d/plugins/bfd-plugins"
touch "$d/plugins/bfd-plugins/some.so" "$d/plugins/liblto_plugin.so" "$d/plugins/cc-lto-plugin.so.0" \
  "$d/plugins/LLVMgold.so"
ln -s LLVMgold.so "$d/plugins/tov-lto-plugin.so"
ln -s liblto_plugin.so "$d/plugins/named-llvmgold.so"
# load FILE opens it as the dynamic loader opens a plugin (O_RDONLY|O_CLOEXEC,
# which perl's open uses); cat reads it without O_CLOEXEC.
printf '#!/bin/sh\nexec perl -e '"'"'open(my $f, "<", $ARGV[0]) or die "$ARGV[0]: $!\\n"'"'"' "$1"\n' >"$d/load"
chmod +x "$d/load"
failures=0
# expected status | shell command
while IFS='|' read -r want cmd; do
  [ -n "$want" ] || continue
  bash "$src/scripts/check_plugin_calls.sh" sh -c "cd $d && $cmd" >/dev/null 2>&1
  got=$?
  if [ "$got" = "$want" ]; then echo "ok   - [$want] $cmd"; else echo "FAIL - [$want, got $got] $cmd"; failures=$((failures + 1)); fi
done <<'CASES'
0|./ar --plugin p rcs x.a a.o
0|./ranlib --plugin p x.a && ./nm --plugin p -s x.a
0|./tov-ar rcs x.a a.o; ./tov-nm x.a
0|./ld -o x a.o
0|./llvm-ar qc x.a a.o && ./llvm-ranlib x.a
0|./mips64-linux-gnuabi64-ar --plugin p t x.a
1|./ar rcs x.a a.o
1|./nm x.a
1|./ranlib -p x.a
1|./x86_64-linux-gnu-nm -B x.a
0|./mips64-linux-gnuabi64-ar rcs --plugin p x.a
1|sh -c 'sh -c "./ranlib x.a"'
1|./ar --plugin p t x.a; ./nm x.a
3|./ar rcs x.a; exit 3
0|PATH=$PWD/good:$PATH ar t x.a
1|PATH=$PWD/bad:$PATH ar t x.a
1|cat plugins/bfd-plugins/some.so
1|cat plugins/bfd-plugins/../bfd-plugins/some.so
1|./load plugins/liblto_plugin.so
1|./load plugins/cc-lto-plugin.so.0
1|./load plugins/named-llvmgold.so
0|./load plugins/LLVMgold.so
0|./load plugins/tov-lto-plugin.so
0|cat plugins/liblto_plugin.so plugins/cc-lto-plugin.so.0 | sha256sum
0|: > plugins/written-lto-plugin.so
0|cat plugins/missing/bfd-plugins/x.so 2>/dev/null; ./load plugins/liblto_plugin-missing.so 2>/dev/null; true
CASES
[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
