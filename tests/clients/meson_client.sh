#!/usr/bin/env bash
# A Meson cross build (b_lto) through the tree's machine-file fragment, from
# a moved copy of the tree whose root line was changed as the fragment says.
. "$(dirname "$0")/lib.sh"
need meson ninja
start_test meson
moved="$work/elsewhere/tc"
moved_tree "$moved"
fragment="$moved/share/tov/$triple.ini"
[ -f "$fragment" ] || fail "no $fragment in the installed tree"
grep -qx "tov_root = '$tree'" "$fragment" || fail "the fragment's root line does not name the installed prefix $tree"
# The one-line command of the fragment's own comment, for the new place.
command_line="$(sed -n 's/^#     \(sed -i .*\)$/\1/p' "$fragment")"
[ -n "$command_line" ] || fail "the fragment does not say how to change its root"
command_line="${command_line//\/new\/place/$moved}"
bash -c "$command_line"
grep -qx "tov_root = '$moved'" "$fragment" || fail "the documented command did not rewrite the root: $command_line"
ok "root line rewritten with the documented command"

project meson "$work/src"
cat >"$work/cross.ini" <<INI
[binaries]
c = ['clang', '--target=$cfg_clang_target']

[host_machine]
system = 'linux'
cpu_family = 'mips64'
cpu = 'mips64'
endian = 'big'
INI
bounded meson setup --cross-file "$work/cross.ini" --cross-file "$fragment" -Db_lto=true \
  "$work/build" "$work/src" >"$work/setup.log" 2>&1 || { cat "$work/setup.log"; fail "meson setup"; }
bounded ninja -C "$work/build" -v >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "ninja"; }
grep -q "^$moved/bin/tov-ar " "$work/build.log" 2>/dev/null ||
  grep -q "$moved/bin/tov-ar " "$work/build.log" || { cat "$work/build.log"; fail "libdemo.a was not archived by tov-ar"; }
ok "Meson archived with tov-ar of the moved tree"
check_index "$work/build/libdemo.a" vec_dot vec_scale str_words
[ -f "$work/build/app" ] || fail "the program was not linked"
ok "the program linked against the archive"
