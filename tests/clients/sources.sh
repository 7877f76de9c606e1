#!/usr/bin/env bash
# Fixture of the real-project client tests: Debian's source packages of
# zlib and expat, fetched with apt-get source into <work>/sources (kept
# there for later runs). Where apt knows no deb-src entry, one is made as
# root: /etc/apt/sources.list.d/tov-deb-src.sources, the system's own
# deb822 entries with the type deb-src, then apt-get update. The packages
# are those of the release the system runs (zlib/<codename>).
# Skips (77) where the sources cannot be fetched, unless
# TOV_REQUIRE_REAL_TOOLS is set: then it fails.
. "$(dirname "$0")/lib.sh"
need apt-get apt-cache dpkg-source
sources="$cfg_work/sources"
log="$cfg_work/sources.log"
packages=(zlib expat)
if [ -f "$sources/.fetched" ]; then
  ok "the sources of ${packages[*]} are in $sources"
  exit 0
fi
rm -rf "$sources"
mkdir -p "$sources"
: >"$log"
# apt-get source downloads as the user _apt where that user can reach the
# directory.
chmod 755 "$sources"
apt_get() { bounded apt-get -o DPkg::Lock::Timeout=600 "$@" >>"$log" 2>&1; }

has_deb_src() { [ -n "$(apt-cache showsrc zlib 2>/dev/null)" ]; }
if ! has_deb_src; then
  [ "$(id -u)" = 0 ] || unavailable "apt has no deb-src entry, and only root can add one"
  entry=/etc/apt/sources.list.d/tov-deb-src.sources
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$entry" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f"
    echo
  done >"$entry.new"
  if ! grep -q '^Types: deb-src' "$entry.new"; then
    rm -f "$entry.new"
    unavailable "no deb822 entry in /etc/apt/sources.list.d to copy as deb-src"
  fi
  mv "$entry.new" "$entry"
  ok "made $entry"
  apt_get update || { cat "$log" >&2; unavailable "apt-get update failed"; }
  has_deb_src || { cat "$log" >&2; unavailable "apt still knows no source package zlib"; }
fi

codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
wanted=()
for p in "${packages[@]}"; do wanted+=("$p${codename:+/$codename}"); done
(cd "$sources" && apt_get source "${wanted[@]}") ||
  { cat "$log" >&2; unavailable "apt-get source ${wanted[*]} failed"; }
for p in "${packages[@]}"; do
  dir="$(find "$sources" -mindepth 1 -maxdepth 1 -type d -name "$p-*" | head -n 1)"
  [ -n "$dir" ] || fail "apt-get source left no $p-* directory"
  ok "$p: $(basename "$dir")"
done
touch "$sources/.fetched"
