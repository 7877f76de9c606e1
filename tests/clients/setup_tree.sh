#!/usr/bin/env bash
# Fixture of the client tests: builds tov (Release, with clang, since a GCC
# link would load its linker plugin, and LLVM's archiver, which needs none)
# and installs it into <work>/tree, wired to the real tools and the LLVM
# plugin, as a user would.
. "$(dirname "$0")/lib.sh"
need_real_tools
need llvm-ar-14 llvm-ranlib-14
rm -rf "${cfg_work:?}/build" "${cfg_work:?}/tree"
mkdir -p "$cfg_work"
bounded cmake -S "$cfg_source" -B "$cfg_work/build" -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_AR="$(command -v llvm-ar-14)" -DCMAKE_RANLIB="$(command -v llvm-ranlib-14)" \
  -Dbuild_target_triple="$cfg_triple" -Dbuild_target_version="$cfg_version" \
  -Dlto_plugin_file="$cfg_plugin_file" -DCMAKE_INSTALL_PREFIX="$tree" -DTOV_MAN_COMPILER_TARGET="$cfg_clang_target" \
  -DTOV_INSTALL_PLUGIN="$plugin" -DTOV_INSTALL_TOOLS_PREFIX="${real_ar%ar}" >"$cfg_work/configure.log" ||
  { cat "$cfg_work/configure.log"; fail "configure"; }
bounded cmake --build "$cfg_work/build" -j "${TOV_CLIENT_JOBS:-4}" >"$cfg_work/build.log" ||
  { cat "$cfg_work/build.log"; fail "build"; }
bounded cmake --install "$cfg_work/build" >"$cfg_work/install.log" 2>&1 ||
  { cat "$cfg_work/install.log"; fail "install"; }
if grep -q "not wired" "$cfg_work/install.log"; then
  cat "$cfg_work/install.log"
  fail "a wired tree warned that it is not wired"
fi
[ -L "$tree/libexec/tov/$cfg_triple/$cfg_version/$cfg_plugin_file" ] || fail "the plugin was not linked in"
ok "tov installed into $tree, wired to ${real_ar%ar}{ar,ranlib,nm} and $plugin"
