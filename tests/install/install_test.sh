#!/usr/bin/env bash
# Installs tov as a packager would and uses the result: configured
# directories following the prefix, DESTDIR, linked plugin and tools, a moved
# tree, the exported CMake package from a consumer project, and the Debian
# package extracted into a scratch root.
#   install_test.sh SOURCE_DIR TEST_CHILD BUILD_DIR REAL_TOOL_PREFIX
# BUILD_DIR, the build running this test, serves as an unwired tree.
# REAL_TOOL_PREFIX names a cross toolchain's tools installed by a Debian
# package (mips64-linux-gnuabi64-), for the package of that very triple.
set -euo pipefail
export LC_ALL=C
src="$1"
fake="$2"
this_build="$3"
real_tool_prefix="${4:-}"
s="$(mktemp -d "${TMPDIR:-/tmp}/tov-install-XXXXXX")"
. "$(dirname "$0")/../common/check.sh"
on_exit 'rm -rf "$s"'
cache() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt"; }
# Every build here links with clang: a GCC link would load a linker plugin.
clang_build=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# Configure-time settings: defaults, refusal of a directory without "/".
cmake "${clang_build[@]}" -S "$src" -B "$s/defaults" -DTOV_BUILD_TESTS=OFF >/dev/null
check "default install_bindir" test "$(cache install_bindir "$s/defaults")" = "/usr/bin/"
check "default install_libdir" test "$(cache install_libdir "$s/defaults")" = "/usr/lib/tov/"
check "default install_libexecdir" test "$(cache install_libexecdir "$s/defaults")" = "/usr/libexec/tov/"
check "default tooldir_offset" test "$(cache tooldir_offset "$s/defaults")" = "../../../../"
check "default triple" test "$(cache build_target_triple "$s/defaults")" = "mips64-linux-qel"
if out="$(cmake "${clang_build[@]}" -S "$src" -B "$s/refused" -DTOV_BUILD_TESTS=OFF -Dinstall_libdir=/usr/lib/tov 2>&1)"; then
  check "a directory setting without / is refused" false
else
  check "a directory setting without / is refused" grep -q 'install_libdir must end in "/"' <<<"$out"
fi

# A prefix chosen on a later configure: the directories derived from the
# old one follow it, a directory the user set stays.
cmake "${clang_build[@]}" -S "$src" -B "$s/defaults" -DTOV_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/opt/one >/dev/null
check "reconfigured prefix: install_libdir follows" test "$(cache install_libdir "$s/defaults")" = "/opt/one/lib/tov/"
check "reconfigured prefix: install_bindir follows" test "$(cache install_bindir "$s/defaults")" = "/opt/one/bin/"
cmake "${clang_build[@]}" -S "$src" -B "$s/defaults" -DCMAKE_INSTALL_PREFIX=/opt/two -Dinstall_libexecdir=/srv/plugins/ >/dev/null
check "second prefix: install_libdir follows" test "$(cache install_libdir "$s/defaults")" = "/opt/two/lib/tov/"
check "second prefix: the user's install_libexecdir stays" \
  test "$(cache install_libexecdir "$s/defaults")" = "/srv/plugins/"
cmake "${clang_build[@]}" -S "$src" -B "$s/defaults" -DCMAKE_INSTALL_PREFIX=/opt/three >/dev/null
check "third prefix: the user's install_libexecdir still stays" \
  test "$(cache install_libexecdir "$s/defaults")" = "/srv/plugins/"
check "third prefix: install_bindir follows" test "$(cache install_bindir "$s/defaults")" = "/opt/three/bin/"
cmake "${clang_build[@]}" -S "$src" -B "$s/defaults" >/dev/null
check "reconfigured without a prefix: unchanged" test "$(cache install_libdir "$s/defaults")" = "/opt/three/lib/tov/"

# An unwired tree says so when installed, naming both options and the places.
if [ -z "$(cache TOV_INSTALL_PLUGIN "$this_build")$(cache TOV_INSTALL_TOOLS_PREFIX "$this_build")" ]; then
  out="$(cmake --install "$this_build" --prefix "$s/unwired" --component wrappers 2>&1)"
  t="$(cache build_target_triple "$this_build")"
  v="$(cache build_target_version "$this_build")"
  flat="$(tr -s ' \n' ' ' <<<"$out")"
  check "unwired install: a warning" grep -q "CMake Warning" <<<"$out"
  check "unwired install: names both options" \
    grep -q "neither TOV_INSTALL_PLUGIN nor TOV_INSTALL_TOOLS_PREFIX was given" <<<"$flat"
  check "unwired install: where the plugin goes" grep -qF "$s/unwired/libexec/tov/$t/$v/" <<<"$flat"
  check "unwired install: where the tools go" grep -qF "$s/unwired/$t/bin/" <<<"$flat"
fi

# Fake tools and plugin to link into the installed tree.
mkdir -p "$s/tools"
for t in ar ranlib nm; do cp "$fake" "$s/tools/x-$t"; done
echo plugin > "$s/the-plugin.so"

prefix="$s/prefix"
cmake "${clang_build[@]}" -S "$src" -B "$s/b" -DTOV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DTOV_INSTALL_PLUGIN="$s/the-plugin.so" \
  -DTOV_INSTALL_TOOLS_PREFIX="$s/tools/x-" >/dev/null
cmake --build "$s/b" -j 4 >/dev/null
triple="$(cache build_target_triple "$s/b")"
version="$(cache build_target_version "$s/b")"
plugin_file="$(cache lto_plugin_file "$s/b")"
check "install_bindir follows the prefix" test "$(cache install_bindir "$s/b")" = "$prefix/bin/"
check "install_libdir follows the prefix" test "$(cache install_libdir "$s/b")" = "$prefix/lib/tov/"
check "install_libexecdir follows the prefix" test "$(cache install_libexecdir "$s/b")" = "$prefix/libexec/tov/"

runs_tool() {  # runs_tool WRAPPER EXPECTED_TOOL_PATH : the wrapper starts the tool it should
  local log="$s/log.$RANDOM"
  TOV_TEST_CHILD="|log|$log" PATH=/nonexistent "$1" rcs x.a >/dev/null 2>"$s/err" || { cat "$s/err"; return 1; }
  local seen
  seen="$(tr '\0' '\n' <"$log" | head -n 1)"
  [ "$(realpath -m "$seen")" = "$(realpath -m "$2")" ] || { echo "tool was $seen"; return 1; }
  tr '\0' '\n' <"$log" | sed -n 4p | grep -qx -- "-rcs" || [ "$(basename "$1")" != tov-ar ]
}

# DESTDIR: the staged tree works through relocation.
DESTDIR="$s/stage" cmake --install "$s/b" >"$s/install.log" 2>&1
check "wired install: no warning" test -z "$(grep "not wired" "$s/install.log")"
staged="$s/stage$prefix"
check "DESTDIR: wrappers installed" test -x "$staged/bin/tov-ar" -a -x "$staged/bin/tov-ranlib" -a -x "$staged/bin/tov-nm"
check "DESTDIR: versioned library dir" test -d "$staged/lib/tov/$triple/$version"
check "DESTDIR: plugin linked" test "$(readlink "$staged/libexec/tov/$triple/$version/$plugin_file")" = "$s/the-plugin.so"
check "DESTDIR: tool linked" test "$(readlink "$staged/$triple/bin/ar")" = "$s/tools/x-ar"
check "DESTDIR: back-end header stays private" test ! -e "$staged/include/tov/pex/pex_backend.h"
check "DESTDIR: public headers installed" test -f "$staged/include/tov/pex/pex.h" -a -f "$staged/include/tov/pex/process.h"
check "DESTDIR: Meson fragment rooted at the prefix, not the stage" \
  grep -qx "tov_root = '$prefix'" "$staged/share/tov/$triple.ini"
check "DESTDIR: CMake settings file" test -f "$staged/share/tov/$triple.cmake"
check "DESTDIR: pkg-config file" test -f "$staged/lib/pkgconfig/tov.pc"
check "DESTDIR: the Bazel build file names the toolchain's label as docs/integration.md loads it" \
  grep -qx "# @tov//share/tov/bazel:toolchain.bzl\. The file groups below are every file" \
  "$staged/share/tov/bazel/BUILD.tree"
check "docs/integration.md loads that label" \
  grep -qF 'load("@tov//share/tov/bazel:toolchain.bzl", "tov_cc_toolchain")' "$src/docs/integration.md"
check "DESTDIR: staged tree runs its tool" runs_tool "$staged/bin/tov-ar" "$staged/$triple/bin/ar"

# A staged install over links where the files written at install time go
# (tov.pc, the Meson fragment): a link to a file outside the staging
# directory, or to nothing, is replaced by the file; nothing is written
# through it.
mkdir -p "$s/outside"
for links in "pc-to-file ini-dangling" "pc-dangling ini-to-file"; do
  stage="$s/link-stage"
  rm -rf "$stage"
  pc_link="$stage$prefix/lib/pkgconfig/tov.pc"
  ini_link="$stage$prefix/share/tov/$triple.ini"
  mkdir -p "$(dirname "$pc_link")" "$(dirname "$ini_link")"
  for kind in $links; do
    case "$kind" in
      pc-*) link="$pc_link" ;;
      *) link="$ini_link" ;;
    esac
    case "$kind" in
      *-to-file) echo "a file outside the stage" >"$s/outside/${kind%%-*}"; ln -s "$s/outside/${kind%%-*}" "$link" ;;
      *) rm -f "$s/outside/${kind%%-*}"; ln -s "$s/outside/${kind%%-*}" "$link" ;;
    esac
  done
  if DESTDIR="$stage" cmake --install "$s/b" >"$s/link-install.log" 2>&1; then
    check "over links ($links): the install succeeds" true
  else
    cat "$s/link-install.log"
    check "over links ($links): the install succeeds" false
  fi
  check "over links ($links): tov.pc is a file of its own" test -f "$pc_link" -a ! -L "$pc_link"
  check "over links ($links): the fragment is a file of its own" test -f "$ini_link" -a ! -L "$ini_link"
  check "over links ($links): tov.pc names the prefix" grep -qx "prefix=$prefix" "$pc_link"
  check "over links ($links): the fragment is rooted at the prefix" grep -qx "tov_root = '$prefix'" "$ini_link"
  check "over links ($links): nothing written outside the stage" \
    test "$(cat "$s"/outside/* 2>/dev/null)" = "a file outside the stage" -a "$(ls "$s/outside" | wc -l)" = 1
done

# The configured prefix itself: no relocation needed; then moved as a whole.
cmake --install "$s/b" >/dev/null
check "prefix: tree runs its tool" runs_tool "$prefix/bin/tov-nm" "$prefix/$triple/bin/nm"
mv "$prefix" "$s/moved"
check "moved: tree runs its tool" runs_tool "$s/moved/bin/tov-ar" "$s/moved/$triple/bin/ar"
ln -s "$s/moved/bin/tov-ranlib" "$s/ranlib-link"
check "symlinked: tree runs its tool" runs_tool "$s/ranlib-link" "$s/moved/$triple/bin/ranlib"
mv "$s/moved" "$prefix"

# pkg-config: a tree installed at a fixed place names that place, so that
# pkg-config recognises the system's directories; a tree to be moved names
# its own directory (TOV_RELOCATABLE_PC).
check "tov.pc names the prefix" grep -qx "prefix=$prefix" "$prefix/lib/pkgconfig/tov.pc"
DESTDIR="$s/usr-stage" cmake --install "$s/b" --prefix /usr --component development >/dev/null
check "tov.pc of a /usr install names /usr" grep -qx "prefix=/usr" "$s/usr-stage/usr/lib/pkgconfig/tov.pc"
check "pkg-config: no -I for /usr/include, no -L for /usr/lib" \
  test "$(PKG_CONFIG_PATH="$s/usr-stage/usr/lib/pkgconfig" pkg-config --cflags --libs tov | xargs)" = \
       "-ltov_pex -ltov_search -ltov_support"
cmake -DTOV_RELOCATABLE_PC=ON "$s/b" >/dev/null
cmake --install "$s/b" --prefix "$s/relocatable" --component development >/dev/null
cmake -DTOV_RELOCATABLE_PC=OFF "$s/b" >/dev/null
check "TOV_RELOCATABLE_PC: tov.pc relative to itself" \
  grep -qxF 'prefix=${pcfiledir}/../..' "$s/relocatable/lib/pkgconfig/tov.pc"
mv "$s/relocatable" "$s/relocatable-moved"
check "TOV_RELOCATABLE_PC: the moved tree's include directory" \
  test "$(realpath "$(PKG_CONFIG_PATH="$s/relocatable-moved/lib/pkgconfig" pkg-config --variable=includedir tov)")" = \
       "$s/relocatable-moved/include"
(cd "$s/b" && cpack -G TGZ -B "$s/tgz" >/dev/null)
mkdir -p "$s/tgz/x" && tar -xzf "$s"/tgz/*.tar.gz -C "$s/tgz/x"
check "cpack -G TGZ: tov.pc relative to itself" \
  grep -qxF 'prefix=${pcfiledir}/../..' "$(find "$s/tgz/x" -name tov.pc)"

# An installation into a toolchain's own prefix, whose tool directory and
# plugin place are already taken: every file there is left byte for byte,
# nothing is linked, and the wrappers run the toolchain's own tools.
snapshot() {  # snapshot DIR : type, mode, link target and contents of every entry
  (cd "$1" && { find . -printf '%y %m %p -> %l\n'; find . -type f -exec sha256sum {} +; } | sort)
}
toolchain="$s/toolchain"
mkdir -p "$toolchain/$triple/bin" "$toolchain/libexec/tov/$triple/$version" "$toolchain/bin"
cp "$fake" "$toolchain/$triple/bin/ar"
cp "$fake" "$toolchain/$triple/bin/nm" && echo "the toolchain's own nm" >>"$toolchain/$triple/bin/nm"
ln -s ar "$toolchain/$triple/bin/ranlib"
echo "the toolchain's own plugin" >"$toolchain/libexec/tov/$triple/$version/$plugin_file"
echo "the toolchain's own program" >"$toolchain/bin/cc"
snapshot "$toolchain" >"$s/toolchain.before"
cmake --install "$s/b" --prefix "$toolchain" >"$s/toolchain.log" 2>&1
snapshot "$toolchain" >"$s/toolchain.after"
check "toolchain prefix: every file it held is left byte for byte" \
  test -z "$(comm -23 "$s/toolchain.before" "$s/toolchain.after" | tee /dev/stderr)"
check "toolchain prefix: nothing added to its tool directory" \
  test "$(ls "$toolchain/$triple/bin")" = "$(printf 'ar\nnm\nranlib')"
check "toolchain prefix: the install says why nothing was linked" \
  grep -q "Not linking ar, ranlib and nm" "$s/toolchain.log"
check "toolchain prefix: nor the plugin" grep -q "Not linking the plugin" "$s/toolchain.log"
check "toolchain prefix: the wrappers run the toolchain's tools" \
  runs_tool "$toolchain/bin/tov-nm" "$toolchain/$triple/bin/nm"
# A staged install for that prefix links nothing either: the final place is taken.
DESTDIR="$s/toolchain-stage" cmake --install "$s/b" --prefix "$toolchain" >"$s/toolchain-stage.log" 2>&1
check "staged for a toolchain prefix: no tool linked" test ! -e "$s/toolchain-stage$toolchain/$triple/bin/ar"
# Installing again over its own links keeps them.
cmake --install "$s/b" >"$s/again.log" 2>&1
check "installed again: own links kept" \
  test "$(readlink "$prefix/$triple/bin/ar")" = "$s/tools/x-ar" -a \
       "$(readlink "$prefix/libexec/tov/$triple/$version/$plugin_file")" = "$s/the-plugin.so"
check "installed again: up to date" grep -q "Up-to-date: ar, ranlib and nm already linked" "$s/again.log"

# A consumer project against the exported package.
cmake -DCMAKE_CXX_COMPILER=clang++ -S "$src/tests/install/consumer" -B "$s/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$s/consumer" >/dev/null
check "consumer runs a two-stage pipeline" test "$("$s/consumer/consumer")" = "$(printf 'TWO STAGES\nstatuses 0 0')"

# The Debian package.
if command -v dpkg-deb >/dev/null; then
  (cd "$s/b" && cpack -G DEB >/dev/null)
  deb="$(ls "$s"/b/*.deb | head -n 1)"
  check "package built" test -f "$deb"
  info="$(dpkg-deb -I "$deb")"
  check "package name" grep -q "^ Package: tov$" <<<"$info"
  check "package version" grep -q "^ Version: $(cache CMAKE_PROJECT_VERSION "$s/b")" <<<"$info"
  check "package architecture" grep -q "^ Architecture: $(dpkg --print-architecture)$" <<<"$info"
  check "package maintainer" grep -q "^ Maintainer: " <<<"$info"
  check "package description" grep -q "^ Description: LTO plugin wrappers" <<<"$info"
  check "package depends on the C library" grep -q "^ Depends: .*libc6" <<<"$info"
  no_file_of_another_package() {  # the package holds no file that dpkg knows
    local f
    for f in $(dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./|/|'); do
      if dpkg -S "$f" >/dev/null 2>&1; then echo "$f belongs to $(dpkg -S "$f")"; return 1; fi
    done
  }
  check "package: no file that another package owns" no_file_of_another_package "$deb"
  dpkg-deb -x "$deb" "$s/root"
  check "package holds the wrappers" test -x "$s/root/usr/bin/tov-ar"
  check "package holds the versioned libexec dir" test -d "$s/root/usr/libexec/tov/$triple/$version"
  if [ -f "$src/docs/man/CMakeLists.txt" ]; then
    check "package holds the manual pages, compressed" test -f "$s/root/usr/share/man/man1/tov-ar.1.gz"
  fi
  # The packaged tree, wired by hand, from its scratch root.
  rm -f "$s/root/usr/libexec/tov/$triple/$version/$plugin_file" "$s/root/usr/$triple/bin/nm"
  cp "$s/the-plugin.so" "$s/root/usr/libexec/tov/$triple/$version/$plugin_file"
  mkdir -p "$s/root/usr/$triple/bin"
  cp "$fake" "$s/root/usr/$triple/bin/nm"
  check "packaged wrapper runs its tool" runs_tool "$s/root/usr/bin/tov-nm" "$s/root/usr/$triple/bin/nm"

  # Configured for a triple whose tools a Debian package installs: configure
  # warns, and the package ships nothing in that package's tool directory.
  real_ar="$(command -v "${real_tool_prefix}ar" || true)"
  real_triple="${real_tool_prefix%-}"
  if [ -n "$real_ar" ] && owner="$(dpkg -S "/usr/$real_triple/bin" 2>/dev/null)"; then
    cmake "${clang_build[@]}" -S "$src" -B "$s/debian-triple" -DTOV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
      "${clang_build[@]}" \
      -Dbuild_target_triple="$real_triple" -DTOV_INSTALL_TOOLS_PREFIX="$(dirname "$real_ar")/$real_tool_prefix" \
      -DTOV_INSTALL_PLUGIN="$s/the-plugin.so" >"$s/debian-triple.log" 2>&1
    flat="$(tr -s ' \n' ' ' <"$s/debian-triple.log")"
    check "Debian triple: configure warns that /usr/$real_triple/bin belongs to ${owner%%:*}" \
      grep -q "/usr/$real_triple/bin belongs to the Debian package(s) ${owner%%:*}" <<<"$flat"
    cmake --build "$s/debian-triple" -j 4 >/dev/null
    (cd "$s/debian-triple" && cpack -G DEB >/dev/null)
    deb="$(ls "$s"/debian-triple/*.deb | head -n 1)"
    check "Debian triple: nothing in /usr/$real_triple/" \
      test -z "$(dpkg-deb -c "$deb" | grep -F "./usr/$real_triple/")"
    check "Debian triple: no file that another package owns" no_file_of_another_package "$deb"
    check "Debian triple: the plugin link is shipped" \
      grep -q "usr/libexec/tov/$real_triple/$version/$plugin_file -> $s/the-plugin.so" <<<"$(dpkg-deb -c "$deb")"
  elif [ -n "${TOV_REQUIRE_REAL_TOOLS:-}" ]; then
    check "${real_tool_prefix}ar installed by a Debian package" false
  fi
else
  check "dpkg-deb available" false
fi
