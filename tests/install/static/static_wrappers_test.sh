#!/usr/bin/env bash
# The wrappers linked statically (TOV_STATIC_WRAPPERS) run where there is no
# loader and no C library on disk: a bwrap namespace that holds only the
# installed tree, with a static fake tool standing in for ar, ranlib and nm
# and an empty plugin file, nothing else (no /lib, no /usr, an empty
# environment). There each wrapper starts the tool with --plugin and the
# plugin's path in front of the arguments and ends with its status, with and
# without /proc. The dynamic wrapper of the build running this test cannot
# even start there, which shows what the namespace lacks.
#   static_wrappers_test.sh SOURCE_DIR BUILD_DIR FAKE_TOOL C_COMPILER CXX_COMPILER AR RANLIB
# (the compilers, archiver and indexer of the build running it)
# Skips (77) when bwrap cannot make a namespace here, unless
# TOV_REQUIRE_REAL_TOOLS is set.
set -euo pipefail
src="$1"
this_build="$2"
fake="$3"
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
s="$(mktemp -d "${TMPDIR:-/tmp}/tov-static-XXXXXX")"
trap 'rm -rf "$s"' EXIT
# Every command that could start a chain of processes is killed as a whole
# at a deadline.
bounded() { timeout -k 10 "${TOV_STATIC_DEADLINE:-300}" "$@"; }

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

# The tree: the fake as each tool, an empty plugin. Nothing is mounted
# besides it.
for t in ar ranlib nm; do cp "$fake" "$tree_tooldir$t"; done
: >"$tree_plugin"
root=/toolchain/tc
inner_plugin="$root/$tov_rel_versioned_libexecdir$tov_plugin_file"
inner_tooldir="$(realpath -m "$root/$tov_rel_tooldir")"
inside() {  # inside PROC(yes|no) COMMAND...: runs COMMAND in the namespace
  local proc=()
  [ "$1" = yes ] && proc=(--proc /proc)
  shift
  bounded env -i "$bwrap" --unshare-all --die-with-parent --new-session --clearenv \
    --ro-bind "$s/tree" "$root" "${proc[@]}" --chdir / "$@"
}

# The control: the wrapper as it is normally linked finds no loader there.
cp "$this_build/bin/tov-nm" "$tree_bin/tov-nm-dynamic"
if inside yes "$root/${tov_rel_bindir}tov-nm-dynamic" a.o >"$s/out" 2>"$s/err"; then
  fail "the dynamically linked tov-nm ran in the namespace: it is not bare"
fi
rm "$tree_bin/tov-nm-dynamic"
ok "the dynamically linked tov-nm cannot start in the namespace ($(head -n 1 "$s/err"))"

# wrapper | arguments | the tool's arguments after --plugin PLUGIN | status
cases=(
  "tov-nm|-s lib.a|-s lib.a|0"
  "tov-ar|rcs lib.a --exit=3 a.o|-rcs lib.a --exit=3 a.o|3"
  "tov-ranlib|--exit=42 lib.a|--exit=42 lib.a|42"
  "tov-nm|--raise=9 lib.a|--raise=9 lib.a|1"
)
for proc in yes no; do
  for c in "${cases[@]}"; do
    IFS='|' read -r w args tool_args want <<<"$c"
    tool=nm
    case $w in tov-ar) tool=ar ;; tov-ranlib) tool=ranlib ;; esac
    # shellcheck disable=SC2086 # the arguments are split on purpose
    if inside "$proc" "$root/$tov_rel_bindir$w" $args >"$s/out" 2>"$s/err"; then status=0; else status=$?; fi
    what="$w $args (/proc: $proc)"
    [ "$status" = "$want" ] || { cat "$s/err" >&2; fail "$what: exit status $status, expected $want"; }
    mapfile -t argv <"$s/out"
    [ ${#argv[@]} -ge 3 ] || fail "$what: the tool printed $(cat "$s/out")"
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
