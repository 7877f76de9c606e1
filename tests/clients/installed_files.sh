#!/usr/bin/env bash
# The installed tree as a library user meets it: every public header
# compiles on its own as <tov/...>; no file names the machine that built it
# (but the Meson fragment's one root line); the pkg-config file, from a
# moved tree, builds a program that runs a two-stage pipeline.
. "$(dirname "$0")/lib.sh"
need pkg-config
start_test installed-files
cxx="$cfg_cxx"

# Each header alone, with every warning an error.
headers=()
while IFS= read -r h; do headers+=("${h#"$tree/include/"}"); done < <(find "$tree/include" -name '*.h' | sort)
[ ${#headers[@]} -ge 6 ] || fail "only ${#headers[@]} headers installed"
for h in "${headers[@]}"; do
  case "$h" in tov/support/* | tov/search/* | tov/pex/*) ;; *) fail "header outside tov/: $h" ;; esac
  printf '#include <%s>\n' "$h" >"$work/one.cpp"
  "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$tree/include" "$work/one.cpp" ||
    fail "<$h> does not compile on its own"
done
ok "${#headers[@]} headers compile alone as <tov/...>"
[ ! -e "$tree/include/tov/pex/pex_backend.h" ] || fail "the back-end header was installed"
[ ! -e "$tree/include/pex" ] || fail "headers installed outside include/tov/"

# Only the fragment's root line names a place of this machine.
for place in "$cfg_source" "$cfg_work/build" "$tree"; do
  hits="$(grep -rlF "$place" "$tree/share/tov" "$tree/lib/pkgconfig" "$tree/lib/cmake" || true)"
  if [ "$hits" != "$tree/share/tov/$triple.ini" ] && [ -n "$hits" ]; then fail "$place named in: $hits"; fi
done
[ "$(grep -cF "$tree" "$tree/share/tov/$triple.ini")" = 1 ] || fail "the fragment names the prefix more than once"
grep -qx "tov_root = '$tree'" "$tree/share/tov/$triple.ini" || fail "the fragment's root line is not the prefix"
ok "no build-machine path in the integration files but the fragment's root line"

# The CMake settings file refuses to work away from its tree.
mkdir -p "$work/alone"
cp "$tree/share/tov/$triple.cmake" "$work/alone/"
printf 'include("%s")\n' "$work/alone/$triple.cmake" >"$work/alone/use.cmake"
if out="$(cmake -P "$work/alone/use.cmake" 2>&1)"; then fail "the settings file worked away from its tree"; fi
tr -s " \n" "  " <<<"$out" | grep -q "must stay in its installed tree" || fail "no clear error away from the tree: $out"
ok "the CMake settings file away from its tree: a clear error"

# pkg-config from a moved tree.
moved="$work/elsewhere/tc"
moved_tree "$moved"
export PKG_CONFIG_PATH="$moved/lib/pkgconfig"
flags="$(pkg-config --cflags --libs tov)" || fail "pkg-config does not know tov"
[ "$(realpath "$(pkg-config --variable=includedir tov)")" = "$(realpath "$moved/include")" ] ||
  fail "tov.pc of the moved tree points elsewhere: $(pkg-config --variable=includedir tov)"
# shellcheck disable=SC2086
"$cxx" -std=c++20 -o "$work/consumer" "$cfg_source/tests/install/consumer/consumer.cpp" $flags ||
  fail "the consumer does not build with: $flags"
out="$("$work/consumer")" || fail "the consumer failed"
[ "$out" = "$(printf 'TWO STAGES\nstatuses 0 0')" ] || fail "the consumer printed: $out"
ok "a pkg-config consumer of the moved tree runs a two-stage pipeline"
