#!/usr/bin/env bash
# A hermetic run, as remote execution does it: the installed tree copied to
# a random path inside a private mount namespace where only the tree, the
# inputs, the wired tools with the plugin and the system's libraries are
# visible, read-only, with an empty environment (no PATH, no HOME).
# tov-ar rcs from a response file and tov-nm -s give the same bytes there
# as outside.
. "$(dirname "$0")/lib.sh"
need bwrap
start_test hermetic
bwrap --ro-bind / / true 2>/dev/null || unavailable "bwrap cannot make a mount namespace here"

# The inputs: two LTO objects and the response file, as an action gets them.
mkdir -p "$work/inputs"
cd "$work/inputs"
printf 'int rx_alpha(int x) { return x + 1; }\nint rx_data = 3;\n' >a.c
printf 'static int hidden(void) { return 2; }\nint rx_beta(void) { return hidden(); }\n' >b.c
clang --target="$cfg_clang_target" -flto -O2 -c a.c b.c
rm a.c b.c
printf 'out/lib.a\nin/a.o\nin/b.o\n' >params

# Outside: the tree where it was installed.
mkdir -p "$work/outside/out"
ln -s "$work/inputs" "$work/outside/in"
(cd "$work/outside" && "$tree/bin/tov-ar" rcs @in/params && "$tree/bin/tov-nm" -s out/lib.a >out/listing)
grep -q "rx_alpha in a.o" "$work/outside/out/listing" || fail "outside: no LTO symbol in the index"

# Inside: a copy of the tree at a random path, the wired files it links to,
# the system's libraries; nothing else. Only the output directory is
# writable.
cp -a "$tree" "$work/tree-copy"
exec_root="/$(od -An -N8 -tx8 /dev/urandom | tr -d ' \n')"
inner_tree="$exec_root/toolchain/tc-$RANDOM"
mounts=(--ro-bind "$work/tree-copy" "$inner_tree"
        --bind "$work/inside-out" "$exec_root/out"
        --ro-bind "$work/inputs" "$exec_root/in")
mkdir -p "$work/inside-out"
for lib in /usr/lib /usr/lib64 /usr/lib32; do
  [ -d "$lib" ] && mounts+=(--ro-bind "$lib" "$lib")
done
for l in /lib /lib64 /lib32; do
  if [ -L "$l" ]; then mounts+=(--symlink "$(readlink "$l")" "$l"); elif [ -d "$l" ]; then mounts+=(--ro-bind "$l" "$l"); fi
done
for t in "$real_ar" "$real_nm" "$real_ranlib"; do mounts+=(--ro-bind "$t" "$t"); done
inside() {
  bounded env -i "$(command -v bwrap)" --unshare-all --die-with-parent --new-session --clearenv \
    "${mounts[@]}" --remount-ro / --chdir "$exec_root" "$@"
}
inside "$inner_tree/bin/tov-ar" rcs @in/params || fail "tov-ar in the namespace failed"
inside "$inner_tree/bin/tov-nm" -s out/lib.a >"$work/inside-out/listing" || fail "tov-nm in the namespace failed"
# The namespace really hides the rest: no /usr/bin/env, no /etc, no $HOME there.
if inside /usr/bin/env true 2>/dev/null; then fail "the namespace shows /usr/bin"; fi

cmp "$work/outside/out/lib.a" "$work/inside-out/lib.a" || fail "tov-ar made other bytes in the namespace"
cmp "$work/outside/out/listing" "$work/inside-out/listing" || fail "tov-nm -s printed otherwise in the namespace"
ok "tov-ar rcs @params and tov-nm -s: the same bytes at $inner_tree, read-only, with an empty environment"
