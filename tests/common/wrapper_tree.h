// Installation trees of the built wrappers for end-to-end tests: laid out as
// the build's settings say, below a scratch root, with the helper child as
// the tools and a stand-in plugin. Users link tov_test_tree_util, which
// defines TOV_TEST_BIN_DIR (where the wrappers were built), TOV_TEST_TREE and
// the TOV_REL_* layout.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/settings.h"
#include "test_util.h"

namespace tov::test {

inline const std::string triple = TOV_BUILD_TARGET_TRIPLE;
inline const std::string version = TOV_BUILD_TARGET_VERSION;
inline const std::string plugin_name = TOV_LTO_PLUGIN_FILE;

struct wrapper {
  const char* name;
  const char* tool;
  bool dash;  // puts a dash before a first argument that lacks one
};
inline const wrapper wrappers[] = {
    {"tov-ar", "ar", true}, {"tov-ranlib", "ranlib", false}, {"tov-nm", "nm", false}};

inline std::string built(const std::string& name) {
  return std::string(TOV_TEST_BIN_DIR) + "/" + name;
}

inline std::string normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// A copy of the tree that the install rules made in the build (see
// tests/common/CMakeLists.txt): the wrappers in <root>/<bindir>, the
// versioned library and libexec directories, no plugin and no tools.
struct install_tree {
  explicit install_tree(const std::string& root_dir) : root(root_dir) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(root).parent_path(), ec);
    std::filesystem::copy(
        TOV_TEST_TREE, root,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        ec);
    EXPECT_FALSE(ec) << "cannot copy " << TOV_TEST_TREE << " to " << root << ": " << ec.message();
    bindir = root + "/" + TOV_REL_BINDIR;
    versioned_libdir = root + "/" + TOV_REL_VERSIONED_LIBDIR;
    libexecdir = root + "/" + TOV_REL_VERSIONED_LIBEXECDIR;
    tooldir = normal(root + "/" + TOV_REL_TOOLDIR);  // ends in "/"
    make_dirs(tooldir);
  }
  void add_plugin() const { write_file(plugin(), "not really a shared object\n"); }
  void add_tool(const std::string& tool, const std::string& from = TOV_TEST_CHILD_PATH) const {
    copy_file(from, tooldir + tool);
  }
  void remove(const std::string& path) const { std::filesystem::remove(path); }
  std::string plugin() const { return libexecdir + plugin_name; }
  std::string wrapper_path(const std::string& name) const { return bindir + name; }

  std::string root, bindir, versioned_libdir, libexecdir, tooldir;
};

// A scratch directory with an installation tree in it, and the environment
// of a run: PATH as given, no TOV_EXEC_PREFIX, the `more` variables, and the
// tools (the helper child) logging their arguments to `log` and then running
// `actions`.
class wrapper_tree_test : public ::testing::Test {
 protected:
  std::vector<std::string> env(const std::string& path, std::vector<std::string> more = {},
                               const std::vector<std::string>& actions = {}) {
    more.push_back(tool_script(actions));
    more.push_back("PATH=" + path);
    return environment_with(more, {"TOV_EXEC_PREFIX"});
  }
  // TOV_TEST_CHILD for the tools: log, then `actions`.
  std::string tool_script(const std::vector<std::string>& actions = {}) const {
    std::vector<std::string> script{"log", log};
    script.insert(script.end(), actions.begin(), actions.end());
    return "TOV_TEST_CHILD=" + child_script(script);
  }

  scratch_dir dir;
  install_tree tree{dir.path() + "/tree"};
  std::string log = dir / "log";
};

}  // namespace tov::test
