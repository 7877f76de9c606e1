#!/usr/bin/env bash
# Debian's Bazel builds an LTO cc_library for MIPS64 through the toolchain
# of the tree's share/tov/bazel/ (registered as docs/integration.md says),
# with the sandboxed strategy: the archive step runs the tree's tov-ar in
# Bazel's sandbox, with the files it needs declared as its inputs, and the
# archive gets the index the target's ar makes with the plugin.
#
# Bazel works offline here with Debian's own rule sets, but for rules_cc:
# Debian's bazel-rules-cc does not load under Debian's Bazel 4 (it asks
# @bazel_tools for use_cpp_toolchain, which Bazel 4 lacks), so the test
# gives Bazel a rules_cc that names Bazel's built-in C++ rules, which is all
# Bazel's own tools/cpp package asks of it.
. "$(dirname "$0")/lib.sh"
need bazel
start_test bazel
rules_java=/usr/share/bazel/rules/java
[ -f "$rules_java/java/defs.bzl" ] || unavailable "missing Debian's rules_java (package bazel-rules-java)"
. "$cfg_work/build/tov-layout.sh"

ws="$work/ws"
mkdir -p "$ws/toolchain" "$ws/lib" "$work/rules_cc/cc"
touch "$work/rules_cc/WORKSPACE" "$work/rules_cc/BUILD"
echo 'exports_files(["defs.bzl"])' >"$work/rules_cc/cc/BUILD"
for r in cc_binary cc_library cc_test cc_import cc_proto_library cc_toolchain cc_toolchain_suite objc_library; do
  echo "$r = native.$r"
done >"$work/rules_cc/cc/defs.bzl"

# The workspace, registering the tree as docs/integration.md says.
cat >"$ws/WORKSPACE" <<WORKSPACE
new_local_repository(
    name = "tov",
    path = "$tree",
    build_file = "$tree/share/tov/bazel/BUILD.tree",
)

register_toolchains("//toolchain:mips64")
WORKSPACE
resource_dir="$(clang -print-resource-dir)"
cat >"$ws/toolchain/BUILD" <<TOOLCHAIN
load("@tov//share/tov/bazel:toolchain.bzl", "tov_cc_toolchain")

tov_cc_toolchain(
    name = "mips64",
    cpu = "mips64",
    compiler = "$(command -v clang)",
    compile_flags = ["--target=$cfg_clang_target", "-flto", "-O2"],
    builtin_include_directories = ["$resource_dir/include", "/usr/$cfg_clang_target/include", "/usr/include"],
)
TOOLCHAIN
cat >"$ws/lib/BUILD" <<'LIBRARY'
cc_library(
    name = "demo",
    srcs = ["vec.c", "words.c"],
    linkstatic = True,
)
LIBRARY
cp "$cfg_source/tests/clients/projects/common/vec.c" "$cfg_source/tests/clients/projects/common/words.c" "$ws/lib/"

# Bazel's host C++ toolchain is not detected (that would run the host's
# compiler and linker); the target's is ours. --batch: no server stays.
bazel_run() {  # bazel_run COMMAND ARGS...
  local command="$1"
  shift
  (cd "$ws" && BAZEL_DO_NOT_DETECT_CPP_TOOLCHAIN=1 CC=clang bounded bazel --batch \
    --output_user_root="$work/bazel-root" "$command" \
    --override_repository=rules_cc="$work/rules_cc" --override_repository=rules_java="$rules_java" \
    --crosstool_top=//toolchain:mips64_suite --cpu=mips64 \
    --nosandbox_debug "$@")
}
if ! (cd "$ws" && bounded bazel --batch --output_user_root="$work/bazel-root" info output_base) >"$work/info.log" 2>&1; then
  unavailable "bazel cannot run here: $(grep -m 1 -E 'ERROR|FATAL' "$work/info.log" || tail -n 1 "$work/info.log")"
fi

bazel_run build --spawn_strategy=sandboxed -s //lib:demo >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "bazel build //lib:demo"; }
# The archive step: tov-ar of the tree, in the Linux sandbox.
grep -A8 "SUBCOMMAND: # //lib:demo \[action 'Linking lib/libdemo.a'" "$work/build.log" |
  grep -q "^  external/tov/${tov_rel_bindir}tov-ar " ||
  { cat "$work/build.log"; fail "libdemo.a was not archived by the tree's tov-ar"; }
grep -Eq "processes: .*linux-sandbox" "$work/build.log" || { cat "$work/build.log"; fail "the actions did not run sandboxed"; }
ok "Bazel archived libdemo.a with the tree's tov-ar, sandboxed"

# Every file the archive step reads from the tree is among its declared
# inputs.
bazel_run cquery --output=starlark \
  --starlark:expr='"\n".join([f.path for f in target.files.to_list()])' @tov//:ar_files >"$work/ar_files" 2>"$work/cquery.log" ||
  { cat "$work/cquery.log"; fail "bazel cquery @tov//:ar_files"; }
for f in "${tov_rel_bindir}tov-ar" "$tov_rel_versioned_libexecdir$cfg_plugin_file" "${tov_rel_tooldir}ar" \
  "${tov_rel_versioned_libdir%/}"; do
  grep -qx "external/tov/$f" "$work/ar_files" || { cat "$work/ar_files"; fail "@tov//:ar_files lacks $f"; }
done
ok "the archive step's declared inputs hold tov-ar, the plugin, the target's ar and the versioned library directory"

archive="$(realpath "$ws/bazel-bin/lib/libdemo.a")"
check_index "$archive" vec_dot vec_scale str_words
# The members are LTO objects (LLVM bitcode), not plain MIPS64 code.
mkdir "$work/members"
(cd "$work/members" && "$real_ar" --plugin "$plugin" x "$archive")
for m in "$work"/members/*.o; do
  [ "$(head -c 2 "$m")" = BC ] || fail "$(basename "$m") in libdemo.a is not LLVM bitcode"
done
ok "libdemo.a holds LLVM bitcode members"
