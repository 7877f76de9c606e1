#!/usr/bin/env bash
# The Debian package of the wired Release build: lintian finds no error;
# Depends names the packages of the plugin and the tools; the man pages are
# compressed and name the package's layout; unpacked into a scratch root,
# its wrappers work on LTO objects as the tools do called directly.
. "$(dirname "$0")/lib.sh"
need cpack dpkg-deb lintian gzip file
start_test package
bounded cpack -G DEB -B "$work/out" --config "$cfg_work/build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/*.deb)"
ok "package built: $(basename "$deb")"

# lintian: no error (warnings are shown). lintian runs the host's ar on the
# package and its static libraries; an ar in front of PATH gives it the
# plugin explicitly, as every start of binutils here has.
host_ar="$(type -P ar)" || unavailable "missing the host's ar (binutils)"
mkdir -p "$work/shim"
printf '#!/bin/sh\nexec %s --plugin %s "$@"\n' "$host_ar" "$plugin" >"$work/shim/ar"
chmod +x "$work/shim/ar"
PATH="$work/shim:$PATH" bounded lintian --allow-root "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q "^E: " "$work/lintian.log"; then fail "lintian reports errors"; fi
grep -Eq "^(E|W|I|N): |^$" "$work/lintian.log" || [ ! -s "$work/lintian.log" ] ||
  fail "lintian did not run: $(head -n 3 "$work/lintian.log")"
ok "lintian: no errors"

depends="$(dpkg-deb -f "$deb" Depends)"
for file in "$plugin" "$real_ar"; do
  owner="$(dpkg -S "$(realpath "$file")" 2>/dev/null | head -n 1 | cut -d: -f1)" ||
    owner="$(dpkg -S "$file" | head -n 1 | cut -d: -f1)"
  [ -n "$owner" ] || fail "no package owns $file"
  grep -Eq "(^|, )$owner( |,|$)" <<<"$depends" || fail "Depends ($depends) does not name $owner, which holds $file"
done
grep -q "libc6" <<<"$depends" || fail "Depends ($depends) lacks the C library"
ok "Depends: $depends"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/share/doc/tov/copyright usr/share/doc/tov/changelog.gz; do
  [ -f "$root/$f" ] || fail "no $f"
done
for w in tov-ar tov-ranlib tov-nm; do
  page="$root/usr/share/man/man1/$w.1.gz"
  [ -f "$page" ] || fail "no compressed page $w.1.gz"
  gzip -t "$page" || fail "$w.1.gz is not gzip"
  text="$(gzip -dc "$page" | sed 's/\\-/-/g')"
  grep -qF "/usr/share/tov/$triple.cmake" <<<"$text" || fail "$w.1 does not name /usr/share/tov/$triple.cmake"
  if grep -qF "$tree" <<<"$text"; then fail "$w.1 names the build's prefix $tree"; fi
  file "$root/usr/bin/$w" | grep -q ", stripped" || fail "$w is not stripped"
done
grep -qx "tov_root = '/usr'" "$root/usr/share/tov/$triple.ini" ||
  fail "the packaged Meson fragment's root is not /usr: $(grep tov_root "$root/usr/share/tov/$triple.ini")"
ok "copyright, changelog, compressed pages naming /usr, stripped programs, fragment rooted at /usr"

# The wrappers from the scratch root, on LTO objects.
cd "$work"
printf 'int pkg_alpha(int x) { return x + 1; }\nint pkg_data = 3;\n' >a.c
printf 'int pkg_beta(void) { return 2; }\n' >b.c
clang --target="$cfg_clang_target" -flto -O2 -c a.c b.c
"$root/usr/bin/tov-ar" rcs wrapped.a a.o b.o
"$real_ar" --plugin "$plugin" rcs direct.a a.o b.o
cmp wrapped.a direct.a || fail "the packaged tov-ar made another archive than the direct call"
"$root/usr/bin/tov-ranlib" wrapped.a
[ "$("$root/usr/bin/tov-nm" -s wrapped.a)" = "$("$real_nm" --plugin "$plugin" -s direct.a)" ] ||
  fail "the packaged tov-nm lists otherwise than the direct call"
"$root/usr/bin/tov-nm" -s wrapped.a | grep -q "pkg_alpha in a.o" || fail "no LTO symbol in the index"
ok "the unpacked package's wrappers work like the direct calls"
