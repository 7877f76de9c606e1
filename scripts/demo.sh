#!/usr/bin/env bash
# The main job: build tov, install it into a fresh relocatable tree wired to
# the real MIPS64 cross binutils and the LLVM LTO plugin, and use the
# wrappers on LTO bitcode, from the tree, from a moved tree and through a
# symbolic link.
#
#   scripts/demo.sh [--keep]
#
# Everything happens in one fresh scratch directory, removed at the end
# (kept with --keep, and then named). As root it installs the Debian
# packages it needs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/common.sh"

keep=0
[ "${1:-}" = "--keep" ] && keep=1

cross=mips64-linux-gnuabi64
need_packages cmake g++ make clang binutils-$cross llvm-14-linker-tools

fail() { echo "demo: $*" >&2; exit 1; }
for tool in ar ranlib nm; do
  command -v "$cross-$tool" >/dev/null || fail "missing $cross-$tool (Debian package binutils-$cross)"
done
command -v clang >/dev/null || fail "missing clang (Debian package clang)"
plugin="$(llvm_gold_plugin)"
[ -n "$plugin" ] && [ -f "$plugin" ] || fail "missing LLVMgold.so (Debian package llvm-14-linker-tools)"
tools_prefix="$(dirname "$(command -v "$cross-ar")")/$cross-"

work="$(mktemp -d "${TMPDIR:-/tmp}/tov-demo-XXXXXX")"
cleanup() {
  if [ $keep -eq 1 ]; then echo "demo: left everything in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

show() {  # prints a command, runs it, and prints what it printed
  echo "\$ $*"
  "$@"
  echo
}

echo "==> building tov (Release, clang) in $work/build"
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOV_INSTALL_PLUGIN="$plugin" -DTOV_INSTALL_TOOLS_PREFIX="$tools_prefix" >/dev/null
cmake --build "$work/build" -j "$(jobs)" >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" "$work/build/CMakeCache.txt"; }
triple="$(cache build_target_triple)"

echo "==> installing into $work/tree (plugin and tools linked in)"
cmake --install "$work/build" --prefix "$work/tree" | grep -E "Linking|tov-ar" || true
echo

echo "==> compiling C sources to MIPS64 LTO bitcode"
src="$work/src"
mkdir -p "$src"
cat > "$src/vec.c" <<'C'
int vec_dot(const int *a, const int *b, int n) { int s = 0; for (int i = 0; i < n; ++i) s += a[i] * b[i]; return s; }
int vec_scale = 3;
C
cat > "$src/str.c" <<'C'
static int is_space(char c) { return c == ' ' || c == '\t'; }
int str_words(const char *s) { int n = 0, in = 0; for (; *s; ++s) { if (is_space(*s)) in = 0; else if (!in) { in = 1; ++n; } } return n; }
C
cat > "$src/main.c" <<'C'
extern int str_words(const char *);
int demo_main(void) { return str_words("link time optimisation"); }
C
cd "$src"
for f in vec str main; do
  show clang --target=$cross -flto -O2 -c $f.c -o $f.o
done
file vec.o 2>/dev/null || true
echo

bin="$work/tree/bin"
run_all() {  # runs the three wrappers through the given directory or links
  local ar="$1" ranlib="$2" nm="$3"
  rm -f libdemo.a
  show "$ar" rcs libdemo.a vec.o str.o main.o
  show "$ranlib" libdemo.a
  show "$nm" -s libdemo.a
}

echo "==> from the installed tree"
run_all "$bin/tov-ar" "$bin/tov-ranlib" "$bin/tov-nm"

echo "==> the tree moved to another place"
mkdir -p "$work/moved/elsewhere"
mv "$work/tree" "$work/moved/elsewhere/tree"
bin="$work/moved/elsewhere/tree/bin"
run_all "$bin/tov-ar" "$bin/tov-ranlib" "$bin/tov-nm"

echo "==> through symbolic links in another directory"
mkdir -p "$work/links"
for w in tov-ar tov-ranlib tov-nm; do ln -s "$bin/$w" "$work/links/$w"; done
run_all "$work/links/tov-ar" "$work/links/tov-ranlib" "$work/links/tov-nm"

echo "==> started by bare name along PATH"
PATH="$work/links:$PATH" show tov-nm --defined-only libdemo.a

echo "demo: done; tov-nm listed the LTO symbols from the installed, the moved and the linked tree ($triple wrappers over $cross binutils)."
