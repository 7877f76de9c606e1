# Installation trees for the test and benchmark scripts: the wrappers
# component of a build, installed by the build's own install rules into a
# fresh prefix, without plugin or tools (tests/common/install_tree.cmake,
# which also makes the tree the C++ tests copy).
#
#   . tests/common/tree.sh BUILD_DIR    reads BUILD_DIR/tov-layout.sh
#   install_tree ROOT                   sets tree_bin, tree_tooldir (both
#                                       end in /, and exist) and tree_plugin
#                                       (where the plugin goes)
tree_build=$1
tree_installer="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/install_tree.cmake"
. "$tree_build/tov-layout.sh"

install_tree() {
  cmake -DBUILD="$tree_build" -DPREFIX="$1" -DPLUGIN="$tov_rel_versioned_libexecdir$tov_plugin_file" \
    -DTOOLDIR="$tov_rel_tooldir" -P "$tree_installer" >&2 || return 1
  tree_bin=$1/$tov_rel_bindir
  tree_tooldir=$(realpath -m "$1/$tov_rel_tooldir")/
  mkdir -p "$tree_tooldir" || return 1
  tree_plugin=$1/$tov_rel_versioned_libexecdir$tov_plugin_file
}
