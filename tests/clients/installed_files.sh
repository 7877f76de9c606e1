#!/usr/bin/env bash
# The installed tree as a library user meets it: every public header
# compiles on its own as <tov/...>; no file names the machine that built it
# (but the tree's own place, in the Meson fragment's root line and the
# pkg-config file's prefix); the commands of docs/integration.md build with
# the pkg-config file a program that runs a two-stage pipeline.
. "$(dirname "$0")/lib.sh"
need pkg-config
start_test installed-files
cxx=clang++  # a GCC link would load its linker plugin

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

# Only the fragment's root line and the pkg-config file's prefix name a
# place of this machine, the tree's own; nothing names the sources or the
# build (the tree may lie below them: its own path is taken out first).
files=()
while IFS= read -r f; do files+=("$f"); done < <(find "$tree/share/tov" "$tree/lib/pkgconfig" "$tree/lib/cmake" -type f | sort)
naming_tree=()
for f in "${files[@]}"; do
  grep -qF "$tree" "$f" && naming_tree+=("$f")
  for place in "$cfg_source" "$cfg_work/build"; do
    if sed "s|$tree||g" "$f" | grep -qF "$place"; then fail "$f names $place"; fi
  done
done
ok "no integration file names the sources or the build"
check "only the fragment and tov.pc name the prefix" \
  test "${naming_tree[*]}" = "$tree/lib/pkgconfig/tov.pc $tree/share/tov/$triple.ini"
check "the fragment names the prefix once" test "$(grep -cF "$tree" "$tree/share/tov/$triple.ini")" = 1
check "the fragment's root line is the prefix" grep -qx "tov_root = '$tree'" "$tree/share/tov/$triple.ini"
check "tov.pc names the prefix once, as its prefix" \
  test "$(grep -F "$tree" "$tree/lib/pkgconfig/tov.pc")" = "prefix=$tree"

# The CMake settings file refuses to work away from its tree.
mkdir -p "$work/alone"
cp "$tree/share/tov/$triple.cmake" "$work/alone/"
printf 'include("%s")\n' "$work/alone/$triple.cmake" >"$work/alone/use.cmake"
if out="$(cmake -P "$work/alone/use.cmake" 2>&1)"; then fail "the settings file worked away from its tree"; fi
tr -s " \n" "  " <<<"$out" | grep -q "must stay in its installed tree" || fail "no clear error away from the tree: $out"
ok "the CMake settings file away from its tree: a clear error"

# pkg-config from the tree, by the commands of docs/integration.md.
mkdir -p "$work/pc"
cp "$cfg_source/tests/install/consumer/consumer.cpp" "$work/pc/app.cpp"
run_doc "$work/pc" pkg-config "$cfg_source/docs/integration.md" "export PKG_CONFIG_PATH"
check "pkg-config gives the tree's include directory" \
  test "$(PKG_CONFIG_PATH="$tree/lib/pkgconfig" pkg-config --variable=includedir tov)" = "$tree/include"
out="$("$work/pc/a.out")" || fail "the consumer failed"
check "the pkg-config consumer runs a two-stage pipeline" test "$out" = "$(printf 'TWO STAGES\nstatuses 0 0')"
