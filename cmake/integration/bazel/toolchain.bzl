"""A C/C++ toolchain whose archiver is the tov tree's tov-ar.

The compiler and its flags are the caller's; the archive step runs the
tree's tov-ar, which starts the target's ar with the tree's LTO plugin, and
every file that step reads is declared as its input (@tov//:ar_files), so
that it works under the sandboxed strategy and on remote executors.

    load("@tov//share/tov/bazel:toolchain.bzl", "tov_cc_toolchain")
    tov_cc_toolchain(
        name = "mips64",
        cpu = "mips64",
        compiler = "/usr/bin/clang",
        compile_flags = ["--target=mips64-linux-gnuabi64", "-flto"],
        builtin_include_directories = [...],
    )

gives :mips64_suite, for --crosstool_top=//<package>:mips64_suite --cpu=mips64,
and :mips64, a toolchain() of the C++ toolchain type for platforms
(register_toolchains("//<package>:mips64")).
"""

load(
    "@bazel_tools//tools/cpp:cc_toolchain_config_lib.bzl",
    "action_config",
    "feature",
    "flag_group",
    "flag_set",
    "tool",
    "tool_path",
)
load("@bazel_tools//tools/build_defs/cc:action_names.bzl", "ACTION_NAMES")

_COMPILE_ACTIONS = [
    ACTION_NAMES.c_compile,
    ACTION_NAMES.cpp_compile,
    ACTION_NAMES.assemble,
    ACTION_NAMES.preprocess_assemble,
    ACTION_NAMES.cpp_header_parsing,
    ACTION_NAMES.cpp_module_compile,
]

_LINK_ACTIONS = [
    ACTION_NAMES.cpp_link_executable,
    ACTION_NAMES.cpp_link_dynamic_library,
    ACTION_NAMES.cpp_link_nodeps_dynamic_library,
]

def _flags_feature(name, actions, flags):
    """An always-enabled feature that gives `flags` to `actions`, if any."""
    return feature(
        name = name,
        enabled = True,
        flag_sets = [flag_set(
            actions = actions,
            flag_groups = [flag_group(flags = flags)],
        )] if flags else [],
    )

def _tov_cc_toolchain_config_impl(ctx):
    # The archive step takes its tool from the action_config below, not
    # from "ar" here; Bazel uses nm, objcopy and the like only for rules of
    # its own that a C or C++ library for this target does not need.
    tools = {
        "ar": "/bin/false",
        "nm": "/bin/false",
        "gcc": ctx.attr.compiler,
        "cpp": ctx.attr.compiler,
        "ld": ctx.attr.compiler,
        "objcopy": "/bin/false",
        "objdump": "/bin/false",
        "strip": "/bin/false",
        "gcov": "/bin/false",
        "dwp": "/bin/false",
    }
    # The archive step runs the tree's tov-ar, named as a file of the
    # tree's repository (a tool path could only be absolute or below the
    # toolchain's own package).
    action_configs = [action_config(
        action_name = ACTION_NAMES.cpp_link_static_library,
        enabled = True,
        tools = [tool(tool = ctx.file.archiver)],
        implies = ["archiver_flags"],
    )]
    features = [
        _flags_feature("tov_compile_flags", _COMPILE_ACTIONS, ctx.attr.compile_flags),
        _flags_feature("tov_link_flags", _LINK_ACTIONS, ctx.attr.link_flags),
    ]
    return cc_common.create_cc_toolchain_config_info(
        ctx = ctx,
        toolchain_identifier = ctx.attr.toolchain_identifier,
        host_system_name = "local",
        target_system_name = ctx.attr.target_system_name,
        target_cpu = ctx.attr.cpu,
        target_libc = "unknown",
        compiler = "clang",
        abi_version = "unknown",
        abi_libc_version = "unknown",
        tool_paths = [tool_path(name = name, path = path) for name, path in tools.items()],
        cxx_builtin_include_directories = ctx.attr.builtin_include_directories,
        features = features,
        action_configs = action_configs,
    )

tov_cc_toolchain_config = rule(
    implementation = _tov_cc_toolchain_config_impl,
    provides = [CcToolchainConfigInfo],
    attrs = {
        "archiver": attr.label(allow_single_file = True, default = Label("//:tov_ar")),
        "compiler": attr.string(mandatory = True, doc = "Absolute path of the compiler driver"),
        "compile_flags": attr.string_list(),
        "link_flags": attr.string_list(),
        "builtin_include_directories": attr.string_list(),
        "cpu": attr.string(mandatory = True),
        "target_system_name": attr.string(default = "linux"),
        "toolchain_identifier": attr.string(default = "tov"),
    },
)

def tov_cc_toolchain(
        name,
        cpu,
        compiler,
        compile_flags = [],
        link_flags = [],
        builtin_include_directories = [],
        compiler_files = None,
        exec_compatible_with = [],
        target_compatible_with = [],
        **kwargs):
    """The toolchain rules around tov_cc_toolchain_config: see the file's comment.

    compiler_files: a label of the compiler's own files when they are to be
    declared inputs too (a compiler installed on the executors needs none).
    """
    tov_cc_toolchain_config(
        name = name + "_config",
        cpu = cpu,
        compiler = compiler,
        compile_flags = compile_flags,
        link_flags = link_flags,
        builtin_include_directories = builtin_include_directories,
        toolchain_identifier = name,
    )
    empty = name + "_empty"
    native.filegroup(name = empty)
    compiler_files = compiler_files or (":" + empty)
    native.filegroup(
        name = name + "_all_files",
        srcs = [Label("//:all_files"), compiler_files],
    )
    native.cc_toolchain(
        name = name + "_cc_toolchain",
        toolchain_config = ":" + name + "_config",
        toolchain_identifier = name,
        all_files = ":" + name + "_all_files",
        ar_files = Label("//:ar_files"),
        as_files = compiler_files,
        compiler_files = compiler_files,
        dwp_files = ":" + empty,
        linker_files = compiler_files,
        objcopy_files = ":" + empty,
        strip_files = ":" + empty,
        supports_param_files = 1,
        **kwargs
    )
    native.cc_toolchain_suite(
        name = name + "_suite",
        toolchains = {
            cpu: ":" + name + "_cc_toolchain",
            cpu + "|clang": ":" + name + "_cc_toolchain",
        },
    )
    native.toolchain(
        name = name,
        exec_compatible_with = exec_compatible_with,
        target_compatible_with = target_compatible_with,
        toolchain = ":" + name + "_cc_toolchain",
        toolchain_type = "@bazel_tools//tools/cpp:toolchain_type",
    )
