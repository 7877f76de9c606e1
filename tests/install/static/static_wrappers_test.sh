#!/usr/bin/env bash
# The wrappers linked statically (TOV_STATIC_WRAPPERS) run where there is no
# loader and no C library on disk: a bwrap namespace that holds only the
# installed tree, with the helper child (tests/common/test_child.cpp, linked
# statically) standing in for ar, ranlib and nm, an empty plugin file and a
# writable directory for the child's argument log, nothing else (no /lib,
# no /usr, an environment of the child's script alone). There each wrapper
# starts the tool with --plugin and the plugin's path in front of the
# arguments and ends with its status, with and without /proc. The dynamic
# wrapper of the build running this test cannot even start there, which
# shows what the namespace lacks.
#   static_wrappers_test.sh SOURCE_DIR BUILD_DIR TEST_CHILD C_COMPILER CXX_COMPILER AR RANLIB
# (the compilers, archiver and indexer of the build running it)
# Skips (77) when bwrap cannot make a namespace here, or the helper child is
# not linked statically, unless TOV_REQUIRE_REAL_TOOLS is set.
set -euo pipefail
src="$1"
this_build="$2"
child="$3"
cc="$4"
cxx="$5"
ar="$6"
ranlib="$7"
export LC_ALL=C
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok   - $*"; }
bwrap="$(command -v bwrap || true)"
if [ -z "$bwrap" ] || ! "$bwrap" --ro-bind / / true 2>/dev/null; then
  [ -n "${TOV_REQUIRE_REAL_TOOLS:-}" ] && fail "bwrap cannot make a namespace here (TOV_REQUIRE_REAL_TOOLS is set)"
  echo "skipped: bwrap cannot make a namespace here"
  exit 77
fi
if readelf -lW "$child" | grep -q INTERP; then
  [ -n "${TOV_REQUIRE_REAL_TOOLS:-}" ] && fail "the helper child is not linked statically (TOV_REQUIRE_REAL_TOOLS is set)"
  echo "skipped: the helper child is not linked statically (no static C++ runtime)"
  exit 77
fi
s="$(mktemp -d "${TMPDIR:-/tmp}/tov-static-XXXXXX")"
trap 'rm -rf "$s"' EXIT
# Every command that could start a chain of processes is killed as a whole
# at a deadline.
bounded() { timeout -k 10 "${TOV_STATIC_DEADLINE:-900}" "$@"; }

# A build of the wrappers alone, linked statically. A GCC link would load
# GCC's own LTO plugin into the linker; none is wanted.
link_flags=""
"$cxx" --version 2>/dev/null | grep -q "Free Software Foundation" && link_flags=-fno-use-linker-plugin
bounded cmake -S "$src" -B "$s/build" -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" \
  -DCMAKE_AR="$ar" -DCMAKE_RANLIB="$ranlib" \
  -DTOV_STATIC_WRAPPERS=ON >"$s/configure.log" 2>&1 ||
  { cat "$s/configure.log"; fail "configure with TOV_STATIC_WRAPPERS=ON"; }
bounded cmake --build "$s/build" -j "${TOV_STATIC_JOBS:-4}" >"$s/build.log" 2>&1 ||
  { cat "$s/build.log"; fail "build of the static wrappers"; }
. "$src/tests/common/tree.sh" "$s/build"
install_tree "$s/tree" 2>"$s/install.log" || { cat "$s/install.log"; fail "install of the static wrappers"; }
for w in tov-ar tov-ranlib tov-nm; do
  headers="$(readelf -lW "$tree_bin$w")" || fail "readelf $w"
  if grep -q INTERP <<<"$headers"; then fail "$w asks for a program interpreter: $(grep -A1 INTERP <<<"$headers")"; fi
  if readelf -dW "$tree_bin$w" | grep -q NEEDED; then fail "$w needs shared libraries"; fi
done
ok "the installed wrappers have no program interpreter and need no shared library"

# The tree: the helper child as each tool, an empty plugin. Nothing is
# mounted besides it and the log directory.
for t in ar ranlib nm; do cp "$child" "$tree_tooldir$t"; done
mkdir "$s/log"
: >"$tree_plugin"
root=/toolchain/tc
inner_plugin="$root/$tov_rel_versioned_libexecdir$tov_plugin_file"
inner_tooldir="$(realpath -m "$root/$tov_rel_tooldir")"
# inside PROC(yes|no) ACTIONS COMMAND...: runs COMMAND in the namespace,
# where the tools run the helper child's ACTIONS (TOV_TEST_CHILD).
inside() {
  local proc=()
  [ "$1" = yes ] && proc=(--proc /proc)
  local actions="$2"
  shift 2
  bounded env -i "$bwrap" --unshare-all --die-with-parent --new-session --clearenv \
    --setenv TOV_TEST_CHILD "$actions" \
    --ro-bind "$s/tree" "$root" --bind "$s/log" /log "${proc[@]}" --chdir / "$@"
}

# The control: the wrapper as it is normally linked finds no loader there.
cp "$this_build/bin/tov-nm" "$tree_bin/tov-nm-dynamic"
if inside yes "|exit|0" "$root/${tov_rel_bindir}tov-nm-dynamic" a.o >"$s/out" 2>"$s/err"; then
  fail "the dynamically linked tov-nm ran in the namespace: it is not bare"
fi
rm "$tree_bin/tov-nm-dynamic"
ok "the dynamically linked tov-nm cannot start in the namespace ($(head -n 1 "$s/err"))"

# wrapper | arguments | the tool's arguments after --plugin PLUGIN | how the
# tool ends (the helper child's last action) | the wrapper's status
cases=(
  "tov-nm|-s lib.a|-s lib.a|exit 0|0"
  "tov-ar|rcs lib.a a.o|-rcs lib.a a.o|exit 3|3"
  "tov-ranlib|lib.a|lib.a|exit 42|42"
  "tov-nm|lib.a|lib.a|raise 9|1"
)
for proc in yes no; do
  for c in "${cases[@]}"; do
    IFS='|' read -r w args tool_args end want <<<"$c"
    tool=nm
    case $w in tov-ar) tool=ar ;; tov-ranlib) tool=ranlib ;; esac
    rm -f "$s/log/argv"
    # shellcheck disable=SC2086 # the arguments are split on purpose
    if inside "$proc" "|log|/log/argv|${end/ /|}" "$root/$tov_rel_bindir$w" $args >"$s/out" 2>"$s/err"; then status=0; else status=$?; fi
    what="$w $args, the tool: $end (/proc: $proc)"
    [ "$status" = "$want" ] || { cat "$s/err" >&2; fail "$what: exit status $status, expected $want"; }
    # The log: each argument followed by a NUL, then a newline.
    [ -f "$s/log/argv" ] || fail "$what: the tool logged no argument vector"
    mapfile -t -d '' argv <"$s/log/argv"
    [ "${argv[-1]}" = $'\n' ] || fail "$what: the log does not end as one run's: $(od -c "$s/log/argv" | tail -n 3)"
    unset 'argv[-1]'
    [ ${#argv[@]} -ge 3 ] || fail "$what: the tool logged ${argv[*]}"
    [ "$(realpath -m "${argv[0]}")" = "$inner_tooldir/$tool" ] || fail "$what: started ${argv[0]}, not $inner_tooldir/$tool"
    [ "${argv[1]}" = --plugin ] || fail "$what: the first argument is ${argv[1]}, not --plugin"
    [ "$(realpath -m "${argv[2]}")" = "$inner_plugin" ] || fail "$what: the plugin passed is ${argv[2]}, not $inner_plugin"
    [ "${argv[*]:3}" = "$tool_args" ] || fail "$what: the tool got '${argv[*]:3}', expected '$tool_args'"
    if [ "$want" = 1 ]; then
      grep -q . "$s/err" || fail "$what: the tool was killed and the wrapper said nothing"
    fi
    ok "$what: the tool started with --plugin $inner_plugin and '$tool_args', status $status"
  done
done
