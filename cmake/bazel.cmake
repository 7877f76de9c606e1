# A Bazel toolchain in the installed tree (share/tov/bazel/): the build file
# of the tree as a repository, declaring every file an archive step reads,
# and a toolchain rule whose archiver is the tree's tov-ar. Paths in it are
# relative to the tree, which may be anywhere.
set(TOV_BAZEL_DIR "${CMAKE_INSTALL_DATADIR}/tov/bazel")
foreach(_kind BINDIR VERSIONED_LIBDIR VERSIONED_LIBEXECDIR TOOLDIR)
  if(_kind STREQUAL "BINDIR")
    set(_dir "${TOV_REL_install_bindir}")
  else()
    string(TOLOWER "${_kind}" _lower)
    set(_dir "${TOV_REL_${_lower}}")
  endif()
  if(_dir MATCHES "^\\.\\./|/\\.\\./|^/")
    message(STATUS "Bazel: ${_dir} lies outside the installation; the Bazel files are not installed")
    return()
  endif()
  set(TOV_${_kind} "${_dir}")
endforeach()
string(REGEX REPLACE "/$" "" TOV_VERSIONED_LIBDIR "${TOV_VERSIONED_LIBDIR}")
set(TOV_PLUGIN_FILE "${lto_plugin_file}")
# A label of the tree's repository, "@tov//...", would read as a placeholder
# to configure_file(@ONLY): it comes in as one.
set(TOV_BAZEL_TOOLCHAIN_LABEL "@tov//${TOV_BAZEL_DIR}:toolchain.bzl")
configure_file(cmake/integration/bazel/BUILD.tree.in "${PROJECT_BINARY_DIR}/integration/bazel/BUILD.tree" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/integration/bazel/BUILD.tree"
              cmake/integration/bazel/BUILD.bazel cmake/integration/bazel/toolchain.bzl
        DESTINATION "${TOV_BAZEL_DIR}" COMPONENT wrappers)
