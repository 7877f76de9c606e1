#!/usr/bin/env bash
# The relocatable archives (cpack -G TXZ and -G TGZ) of an unwired Release
# build, each unpacked by an unprivileged user (uid 65534) at a fresh path
# with a space in it, wired to the real tools and the plugin the way
# docs/integration.md says, and used from there as that user: the CMake
# client's LTO archive is built through the tree's CMake file, a Meson build
# through its machine file with the root defined before it, and a program
# with the pkg-config commands of docs/integration.md through its .pc file.
. "$(dirname "$0")/lib.sh"
need cmake make cpack setpriv tar xz gzip pkg-config meson ninja llvm-ar-14 llvm-ranlib-14
need_real_tools
if [ "$(id -u)" != 0 ]; then
  echo "skipped: unpacking as another user (uid 65534) needs root"
  exit 77
fi
work="$cfg_work/archive"
rm -rf "$work"
mkdir -p "$work"

# Built as the clients' fixture builds: with clang, since a GCC link would
# load its linker plugin, and LLVM's archiver, which needs none.
bounded cmake -S "$cfg_source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_AR="$(command -v llvm-ar-14)" -DCMAKE_RANLIB="$(command -v llvm-ranlib-14)" \
  -Dbuild_target_triple="$cfg_triple" -Dbuild_target_version="$cfg_version" \
  -Dlto_plugin_file="$cfg_plugin_file" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure"; }
bounded cmake --build "$work/build" -j "${TOV_CLIENT_JOBS:-4}" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "build"; }
(cd "$work/build" && bounded cpack -G "TXZ;TGZ" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G TXZ;TGZ"; }
grep -q "This archive is not wired to a toolchain" "$work/cpack.log" ||
  { cat "$work/cpack.log"; fail "cpack did not warn that the archive is unwired"; }
. "$work/build/tov-layout.sh"
# cpack's warnings name the places inside the archive, never the staging
# directory it packs from.
warnings="$(awk '/^CMake Warning/ { on = 1 } on { print } on && /^$/ && ++blank == 2 { on = 0; blank = 0 }' "$work/cpack.log")"
check "cpack warns that the tree is not wired, naming where the plugin goes in it" \
  grep -qF "<root>/$tov_rel_versioned_libexecdir" <<<"$warnings"
check "cpack's warnings name no staging path" eval '! grep -F _CPack_Packages <<<"$warnings"'

for archive in "$work"/out/*.tar.xz "$work"/out/*.tar.gz; do
  [ -f "$archive" ] || fail "cpack made no $(basename "$archive")"
  name="$(basename "$archive")"
  top="${name%.tar.*}"
  # A fresh place with a space in its path, owned by the unprivileged user.
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/tov-archive-XXXXXX")"
  on_exit "rm -rf '$scratch'"
  chmod 755 "$scratch"
  place="$scratch/un packed ${name##*.}"
  mkdir "$place"
  cp "$archive" "$place/"
  chown -R 65534:65534 "$place"
  as_user() {
    bounded setpriv --reuid=65534 --regid=65534 --clear-groups \
      env -i PATH=/usr/bin:/bin HOME="$place" LC_ALL=C "$@"
  }
  as_user tar -xf "$place/$name" -C "$place" || fail "uid 65534 cannot unpack $name"
  root="$place/$top"
  [ -x "$root/${tov_rel_bindir}tov-ar" ] || fail "$name has no ${tov_rel_bindir}tov-ar below $top/"

  # Nothing in it names where it was built or staged; no link at all.
  if grep -rIlF -e "$work" -e _CPack_Packages "$root" >"$work/named" 2>/dev/null; then
    fail "$name names its build or staging place in: $(tr '\n' ' ' <"$work/named")"
  fi
  links="$(find "$root" -type l)"
  [ -z "$links" ] || fail "$name holds links: $links"
  ok "$name unpacked by uid 65534 at '$place'; it names no build or staging place"

  # Unwired, a wrapper says what it misses and fails.
  if as_user "$root/${tov_rel_bindir}tov-nm" x.o >"$work/out.txt" 2>"$work/err.txt"; then
    fail "the unwired tov-nm succeeded"
  fi
  grep -q "$tov_plugin_file" "$work/err.txt" || fail "the unwired tov-nm did not name the plugin: $(cat "$work/err.txt")"

  # Wired as docs/integration.md says: the plugin and the target's tools
  # linked into the tree.
  as_user ln -s "$plugin" "$root/$tov_rel_versioned_libexecdir$tov_plugin_file"
  as_user mkdir -p "$root/$tov_rel_tooldir"
  for t in ar ranlib nm; do
    as_user ln -s "$(command -v "${cfg_tool_prefix}$t")" "$root/$tov_rel_tooldir$t"
  done

  # The CMake client, through the tree's CMake file, as that user.
  src="$place/cmake-src"
  build="$place/cmake-build"
  project cmake "$src"
  # README's toolchain file, including the unpacked tree's settings file.
  {
    doc_block "$cfg_source/README.md" "# mips64.cmake" |
      sed -e "s/mips64-linux-gnuabi64/$cfg_clang_target/" -e "s|^include(/opt/tc/.*)$|include(\"$root/share/tov/$triple.cmake\")|"
    echo 'set(CMAKE_C_FLAGS_INIT "-flto")'
    echo 'set(CMAKE_CXX_FLAGS_INIT "-flto")'
  } >"$place/toolchain.cmake"
  grep -qF "include(\"$root/" "$place/toolchain.cmake" || fail "README's toolchain file has no include() line to point at the tree"
  chown -R 65534:65534 "$src" "$place/toolchain.cmake"
  as_user cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$place/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release >"$work/client-configure.log" 2>&1 ||
    { cat "$work/client-configure.log"; fail "$name: configure of the CMake client"; }
  grep -qx "CMAKE_AR:FILEPATH=$root/${tov_rel_bindir}tov-ar" "$build/CMakeCache.txt" ||
    fail "$name: CMAKE_AR is not the unpacked tov-ar: $(grep '^CMAKE_AR:' "$build/CMakeCache.txt")"
  as_user cmake --build "$build" -v >"$work/client-build.log" 2>&1 ||
    { cat "$work/client-build.log"; fail "$name: build of the CMake client"; }
  grep -F "$root/${tov_rel_bindir}tov-ar" "$work/client-build.log" | grep -q "libdemo\.a" ||
    { cat "$work/client-build.log"; fail "$name: libdemo.a was not archived by the unpacked tov-ar"; }
  [ "$(stat -c %u "$build/libdemo.a")" = 65534 ] || fail "$name: libdemo.a was not made by uid 65534"
  check_index "$build/libdemo.a" vec_dot vec_scale str_words cxx_twice
  [ -f "$build/app" ] || fail "$name: the CMake client's program was not linked"
  ok "$name: the CMake client's LTO archive built through the unpacked tree by uid 65534"

  # Meson: the root defined in a machine file before the tree's own, the
  # cross and native files as docs/integration.md gives them.
  msrc="$place/meson-src"
  project meson "$msrc"
  {
    printf "[constants]\ntov_root = '%s'\n\n" "$root"
    doc_block "$cfg_source/docs/integration.md" "# my-cross.ini" | sed "s/mips64-linux-gnuabi64/$cfg_clang_target/"
  } >"$place/cross.ini"
  doc_block "$cfg_source/docs/integration.md" "# native.ini" >"$place/native.ini"
  chown -R 65534:65534 "$msrc" "$place/cross.ini" "$place/native.ini"
  as_user meson setup --cross-file "$place/cross.ini" --native-file "$place/native.ini" \
    --cross-file "$root/share/tov/$triple.ini" -Db_lto=true \
    "$place/meson-build" "$msrc" >"$work/meson-setup.log" 2>&1 ||
    { cat "$work/meson-setup.log"; fail "$name: meson setup"; }
  as_user ninja -C "$place/meson-build" -v >"$work/meson-build.log" 2>&1 ||
    { cat "$work/meson-build.log"; fail "$name: ninja"; }
  grep -qF "$root/${tov_rel_bindir}tov-ar" "$work/meson-build.log" ||
    { cat "$work/meson-build.log"; fail "$name: Meson did not archive with the unpacked tov-ar"; }
  check_index "$place/meson-build/libdemo.a" vec_dot vec_scale str_words cxx_twice
  ok "$name: Meson archived through the tree's machine file, its root defined before it"

  # pkg-config: a program built with the unpacked tree's headers and
  # libraries by the commands of docs/integration.md, as that user, with tc
  # naming the tree at its path with a space.
  pc="$place/pkg-config"
  mkdir "$pc"
  cp "$cfg_source/tests/install/consumer/consumer.cpp" "$pc/app.cpp"
  {
    printf 'tc=%q\n' "$root"
    doc_command "$cfg_source/docs/integration.md" "export PKG_CONFIG_PATH"
  } >"$pc/commands.sh"
  chown -R 65534:65534 "$pc"
  (cd "$pc" && as_user bash -eu "$pc/commands.sh") >"$work/pkg-config.log" 2>&1 ||
    { cat "$pc/commands.sh" "$work/pkg-config.log"; fail "$name: the pkg-config commands of docs/integration.md"; }
  out="$(as_user "$pc/a.out")" || fail "$name: the program built with pkg-config's flags failed"
  check "$name: docs/integration.md's pkg-config commands build a program with the unpacked tree" \
    test "$out" = "$(printf 'TWO STAGES\nstatuses 0 0')"
  rm -rf "$scratch"
done
