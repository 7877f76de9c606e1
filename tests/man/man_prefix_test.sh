#!/usr/bin/env bash
# The manual pages of a build configured at PREFIX (empty: the default),
# both sets: those of the configured layout and those of the Debian
# package's. With DOC, the pages' example commands must also stand, line for
# line, in that document.
#   man_prefix_test.sh SOURCE_DIR WORK_DIR PREFIX [DOC]
# The configure step checks its compilers with a link: clang's, since a GCC
# link would load its linker plugin.
set -euo pipefail
export LC_ALL=C
src="$1" work="$2" prefix="$3" doc="${4:-}"
here="$(dirname "$0")"
args=(-S "$src" -B "$work" -DTOV_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
[ -n "$prefix" ] && args+=(-DCMAKE_INSTALL_PREFIX="$prefix")
rm -rf "$work"
cmake "${args[@]}" >"$work.log" 2>&1 || { cat "$work.log"; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$work/CMakeCache.txt"; }
t="$(cache build_target_triple)" v="$(cache build_target_version)" up="$(cache tooldir_offset)"
datadir="$(cache CMAKE_INSTALL_DATADIR)"
[ -n "$datadir" ] || datadir="$(cache CMAKE_INSTALL_DATAROOTDIR)"
root="${prefix:-/usr}"
failures=0
for set in configured package; do
  [ "$set" = package ] && root=/usr
  paths=("$root/lib/tov/$t/$v/$up$t/bin/" "$root/$datadir/tov/$t.cmake"
         "/new/place/bin/../lib/tov/$t/$v/$up$t/bin/")
  for page in "$work/docs/man/$set/"*.1; do
    name="$(basename "$page" .1)"
    if sh "$here/check_man.sh" "$page" "$name" "${name#tov-}" "$t" "$root" "${paths[@]}"; then
      echo "ok   - $set/$name.1 at prefix '$prefix'"
    else
      echo "FAIL - $set/$name.1 at prefix '$prefix'"
      failures=$((failures + 1))
    fi
  done
done

# Each command of the examples, the toolchain file and the native file, as
# the page shows them, stand in the document too: every example that begins
# with one of these starts.
if [ -n "$doc" ]; then
  text="$(sh "$here/render_man.sh" "$work/docs/man/configured/tov-ar.1" | sed 's/^ *//')"
  doc_text="$(sed 's/^ *//' "$doc")"
  for start in 'tc=' 'host=' 'set(CMAKE_SYSTEM_NAME' 'cmake -S' 'make CC=' './configure' 'meson setup' \
    '[binaries]' 'sed -i'; do
    # The command and its continuation lines; for a file, up to a blank
    # line. Examples are separated by a line holding a NUL byte's stand-in.
    blocks="$(awk -v start="$start" '
      !on && index($0, start) == 1 { on = 1; file = (start ~ /^[[]/ || start ~ /^set[(]/) }
      on && file { if ($0 == "") { on = 0; print "\001"; next } print; next }
      on { print; if ($0 !~ /\\$/) { on = 0; print "\001" } }' <<<"$text")"
    count=0
    while IFS= read -r -d $'\001' block; do
      block="${block#$'\n'}"
      block="${block%$'\n'}"
      [ -n "$block" ] || continue
      count=$((count + 1))
      if [[ "$doc_text" != *"$block"* ]]; then
        echo "FAIL - $(basename "$doc") lacks the page's example:"
        echo "$block"
        failures=$((failures + 1))
      else
        echo "ok   - $(basename "$doc") shows the page's example beginning with $start ($count)"
      fi
    done <<<"$blocks"
    if [ "$count" -eq 0 ]; then
      echo "FAIL - the page has no example beginning with $start"
      failures=$((failures + 1))
    fi
  done
fi
[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
