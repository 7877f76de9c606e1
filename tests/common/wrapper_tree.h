// Installation trees of the built wrappers for end-to-end tests: laid out as
// the build's settings say, below a scratch root, with the helper child as
// the tools and a stand-in plugin. Users define TOV_TEST_BIN_DIR (where the
// wrappers were built).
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

// The wrappers in <root><install_bindir>, the plugin in the versioned
// libexec directory, the target tools in the target's tool directory.
struct install_tree {
  explicit install_tree(const std::string& root_dir) : root(root_dir) {
    bindir = root + TOV_INSTALL_BINDIR;
    versioned_libdir = root + TOV_INSTALL_LIBDIR + triple + "/" + version + "/";
    libexecdir = root + TOV_INSTALL_LIBEXECDIR + triple + "/" + version + "/";
    make_dirs(bindir);
    make_dirs(versioned_libdir);
    make_dirs(libexecdir);
    tooldir = normal(versioned_libdir + TOV_TOOLDIR_OFFSET + triple + "/bin") + "/";
    make_dirs(tooldir);
    for (const auto& w : wrappers) copy_file(built(w.name), bindir + w.name);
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
