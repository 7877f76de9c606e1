// The three wrappers run as a user runs them, against installation trees of
// fake tools built under a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"
#include "wrapper_tree.h"

namespace tov::test {
namespace {

// The argument vectors the fake tool recorded, one per run.
std::vector<std::vector<std::string>> recorded_runs(const std::string& log) {
  std::vector<std::vector<std::string>> runs;
  std::string content = read_file(log);
  std::vector<std::string> current;
  std::string arg;
  for (char c : content) {
    if (c == '\0') {
      current.push_back(arg);
      arg.clear();
    } else if (c == '\n' && arg.empty()) {
      runs.push_back(current);
      current.clear();
    } else {
      arg += c;
    }
  }
  return runs;
}

class WrapperTest : public wrapper_tree_test {
 protected:
  std::vector<std::string> env_without_path(std::vector<std::string> more = {}) {
    more.push_back("FAKE_TOOL_LOG=" + log);
    return environment_with(more, {"TOV_EXEC_PREFIX", "PATH"});
  }
  std::vector<std::string> last_run() {
    auto runs = recorded_runs(log);
    if (runs.empty()) return {};
    return runs.back();
  }
};

TEST_F(WrapperTest, BAsLastArgumentPrintsUsageInEveryWrapperBeforeAnyLookup) {
  // Nothing installed: the usage error comes before the lookups would fail.
  for (const auto& w : wrappers) {
    for (const std::vector<std::string>& tail : {std::vector<std::string>{"-B"},
                                                 std::vector<std::string>{"x", "-B"}}) {
      std::vector<std::string> argv{tree.wrapper_path(w.name)};
      argv.insert(argv.end(), tail.begin(), tail.end());
      run_result r = run(argv, env("/nonexistent"));
      EXPECT_EQ(r.exit_code(), 1) << w.name;
      EXPECT_EQ(r.err, "Usage: tov-ar [-B prefix] ar arguments ...\n") << w.name;
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(WrapperTest, MissingPluginOrToolGivesItsMessageAndStatusOne) {
  for (const auto& w : wrappers) {
    std::string self = tree.wrapper_path(w.name);
    // Neither installed: only the plugin is reported.
    run_result r = run({self, "x"}, env("/nonexistent"));
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, self + ": Cannot find plugin '" + plugin_name + "'\n");
  }
  tree.add_plugin();
  for (const auto& w : wrappers) {
    std::string self = tree.wrapper_path(w.name);
    run_result r = run({self, "x"}, env("/nonexistent"));
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, self + ": Cannot find binary '" + triple + "-" + w.tool + "'\n");
  }
}

TEST_F(WrapperTest, ToolReceivesPluginPairAndArgumentsWithTheArchiverDashRule) {
  tree.add_plugin();
  struct {
    std::vector<std::string> args;
    std::vector<std::string> ar_sees;  // what tov-ar hands on; the others hand on args
  } cases[] = {
      {{}, {}},
      {{"rcs", "lib.a", "a.o"}, {"-rcs", "lib.a", "a.o"}},
      {{"-rcs", "lib.a"}, {"-rcs", "lib.a"}},
      {{"@rsp"}, {"@rsp"}},
      {{"-B", dir.path() + "/nowhere", "t", "lib.a"}, {"-t", "lib.a"}},
      {{"t", "-Bone", "-Btwo"}, {"-t", "-Btwo"}},
      {{"with space", "tab\there", "new\nline"}, {"-with space", "tab\there", "new\nline"}},
  };
  for (const auto& w : wrappers) {
    tree.add_tool(w.tool);
    for (const auto& c : cases) {
      std::vector<std::string> argv{tree.wrapper_path(w.name)};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      std::filesystem::remove(log);
      run_result r = run(argv, env("/nonexistent"));
      ASSERT_EQ(r.exit_code(), 0) << w.name << ": " << r.err;
      EXPECT_EQ(r.err, "");
      // The tool's path is the tool directory as the wrapper computed it,
      // with its ".." steps: compare it after folding them.
      auto seen = last_run();
      ASSERT_GE(seen.size(), 3u);
      EXPECT_EQ(normal(seen[0]), tree.tooldir + w.tool);
      EXPECT_EQ(seen[1], "--plugin");
      EXPECT_EQ(normal(seen[2]), normal(tree.plugin()));
      std::vector<std::string> rest(seen.begin() + 3, seen.end());
      std::vector<std::string> expected = c.args;
      if (w.dash) {
        expected = c.ar_sees;
      } else {
        // Without the dash rule only the -B option is taken out.
        expected.clear();
        bool taken = false;
        for (std::size_t i = 0; i < c.args.size(); ++i) {
          if (!taken && c.args[i].rfind("-B", 0) == 0) {
            taken = true;
            if (c.args[i] == "-B") ++i;
            continue;
          }
          expected.push_back(c.args[i]);
        }
      }
      EXPECT_EQ(rest, expected) << w.name;
    }
  }
}

TEST_F(WrapperTest, BDirectoryComesFirstForPluginAndTool) {
  // The tree holds a plugin and a tool; the -B directory holds others,
  // which win. Joined and separate forms, with and without the slash.
  tree.add_plugin();
  tree.add_tool("nm");
  std::string b = dir / "bdir";
  write_file(b + "/" + plugin_name, "");
  copy_file(FAKE_TOOL, b + "/nm");
  for (const std::vector<std::string>& option :
       {std::vector<std::string>{"-B", b}, std::vector<std::string>{"-B" + b + "/"},
        std::vector<std::string>{"-B" + b}}) {
    std::vector<std::string> argv{tree.wrapper_path("tov-nm")};
    argv.insert(argv.end(), option.begin(), option.end());
    argv.push_back("lib.a");
    std::filesystem::remove(log);
    run_result r = run(argv, env("/nonexistent"));
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(last_run(), (std::vector<std::string>{b + "/nm", "--plugin", b + "/" + plugin_name, "lib.a"}));
  }
}

TEST_F(WrapperTest, EmptyBValueLooksInTheWorkingDirectory) {
  std::string work = dir / "work";
  write_file(work + "/" + plugin_name, "");
  copy_file(FAKE_TOOL, work + "/ranlib");
  // A different "ranlib" first on PATH must not be the one started.
  std::string decoy = dir / "decoy";
  write_file(decoy + "/ranlib", "#!/bin/sh\necho decoy >&2\nexit 42\n", 0755);
  run_result r = run({tree.wrapper_path("tov-ranlib"), "-B", "", "lib.a"}, env(decoy), "", work);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Both are named by a path, so that the tool's loader opens the plugin
  // found and not a namesake along its library path.
  EXPECT_EQ(last_run(), (std::vector<std::string>{"./ranlib", "--plugin", "./" + plugin_name, "lib.a"}));
}

TEST_F(WrapperTest, PrefixedToolIsFoundOnPathWhenTheTreeHasNone) {
  tree.add_plugin();
  std::string path_dir = dir / "pathbin";
  copy_file(FAKE_TOOL, path_dir + "/" + triple + "-ar");
  // A plain "ar" on PATH is never taken.
  copy_file(FAKE_TOOL, dir / "plain/ar");
  run_result r = run({tree.wrapper_path("tov-ar"), "t"},
                     env(dir / "plain" + ":" + dir / "empty" + ":" + path_dir));
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  auto seen = last_run();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], path_dir + "/" + triple + "-ar");
  EXPECT_EQ(seen.back(), "-t");

  // With PATH unset only a -B directory could supply it.
  run_result unset = run({tree.wrapper_path("tov-ar"), "t"}, env_without_path());
  EXPECT_EQ(unset.exit_code(), 1);
  EXPECT_EQ(unset.err, tree.wrapper_path("tov-ar") + ": Cannot find binary '" + triple + "-ar'\n");
}

TEST_F(WrapperTest, ExitStatusesSignalsAndFailedStartsReachTheUser) {
  tree.add_plugin();
  tree.add_tool("nm");
  std::string self = tree.wrapper_path("tov-nm");
  for (int code : {0, 1, 3, 255}) {
    run_result r = run({self}, env("/nonexistent", {"FAKE_TOOL_EXIT=" + std::to_string(code)}));
    EXPECT_EQ(r.exit_code(), code);
    EXPECT_EQ(r.err, "");
  }
  run_result killed = run({self}, env("/nonexistent", {"FAKE_TOOL_SIGNAL=9"}));
  EXPECT_EQ(killed.exit_code(), 1);
  auto seen = last_run();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(killed.err, seen[0] + " terminated with signal 9 [" + strsignal(9) + "]\n");

  // A file that passes the execute check but cannot be started: its
  // interpreter does not exist.
  write_file(tree.tooldir + "nm", "#!/nonexistent/interpreter\n", 0755);
  run_result bad = run({self}, env("/nonexistent"));
  EXPECT_EQ(bad.exit_code(), 1);
  EXPECT_EQ(bad.err.rfind("Error running ", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("/nm: execvp\n"), std::string::npos) << bad.err;
}

TEST_F(WrapperTest, StandardStreamsAndEnvironmentPassThrough) {
  tree.add_plugin();
  tree.add_tool("ar");
  run_result r = run({tree.wrapper_path("tov-ar"), "t"},
                     env("/nonexistent", {"FAKE_TOOL_ECHO=1", "FAKE_TOOL_STDERR=to-err\n",
                                          "FAKE_TOOL_ENV=MARKER", "MARKER=kept as is"}),
                     "line one\nline two\n");
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.out, "MARKER=kept as is\nline one\nline two\n");
  EXPECT_EQ(r.err, "to-err\n");
}

TEST_F(WrapperTest, MovedCopiedAndLinkedTreesFindThemselves) {
  tree.add_plugin();
  tree.add_tool("nm");
  // Move the whole tree.
  std::string moved_root = dir / "elsewhere/deeper";
  make_dirs(dir / "elsewhere");
  ASSERT_EQ(rename(tree.root.c_str(), moved_root.c_str()), 0);
  install_tree moved = tree;
  moved.root = moved_root;
  std::string moved_bin = moved_root + TOV_INSTALL_BINDIR;
  std::string moved_tooldir = normal(moved_root + TOV_INSTALL_LIBDIR + triple + "/" + version + "/" +
                                     TOV_TOOLDIR_OFFSET + triple + "/bin") + "/";

  auto tool_seen = [&](const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& e) {
    std::filesystem::remove(log);
    run_result r = run(argv, e, "", cwd);
    EXPECT_EQ(r.exit_code(), 0) << argv[0] << ": " << r.err;
    auto seen = last_run();
    return seen.empty() ? std::string() : normal(std::filesystem::absolute(cwd.empty() ? "." : cwd) / seen[0]);
  };

  // Absolute path into the moved tree.
  EXPECT_EQ(tool_seen({moved_bin + "tov-nm"}, "", env("/nonexistent")), moved_tooldir + "nm");
  // A relative start from another working directory.
  EXPECT_EQ(tool_seen({"./tov-nm"}, moved_bin, env("/nonexistent")), moved_tooldir + "nm");
  // A symbolic link elsewhere, absolute and relative: links are followed to the tree.
  symlink_to(moved_bin + "tov-nm", dir / "links/abs-nm");
  symlink_to(std::filesystem::relative(moved_bin + "tov-nm", dir / "links").string(), dir / "links/rel-nm");
  EXPECT_EQ(tool_seen({dir / "links/abs-nm"}, "", env("/nonexistent")), moved_tooldir + "nm");
  EXPECT_EQ(tool_seen({dir / "links/rel-nm"}, "", env("/nonexistent")), moved_tooldir + "nm");
  // Started by bare name, found along PATH.
  EXPECT_EQ(tool_seen({"tov-nm"}, dir.path(), env(dir / "empty:" + moved_bin)), moved_tooldir + "nm");
}

TEST_F(WrapperTest, ExecPrefixLocatesTheTreeWhateverElementZeroSays) {
  tree.add_plugin();
  tree.add_tool("nm");
  // A copy of the wrapper outside any tree finds nothing by itself...
  std::string loose = dir / "loose/tov-nm";
  copy_file(built("tov-nm"), loose);
  run_result lost = run({loose}, env("/nonexistent"));
  EXPECT_EQ(lost.exit_code(), 1);
  EXPECT_EQ(lost.err, loose + ": Cannot find plugin '" + plugin_name + "'\n");
  // ...but TOV_EXEC_PREFIX names the tree's bin directory for it; the
  // messages keep naming element 0.
  run_result found = run({loose, "x"}, env("/nonexistent", {"TOV_EXEC_PREFIX=" + tree.bindir}));
  EXPECT_EQ(found.exit_code(), 0) << found.err;
  auto seen = last_run();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(normal(seen[0]), tree.tooldir + "nm");
  std::filesystem::remove(tree.plugin());
  run_result missing = run({loose}, env("/nonexistent", {"TOV_EXEC_PREFIX=" + tree.bindir}));
  EXPECT_EQ(missing.err, loose + ": Cannot find plugin '" + plugin_name + "'\n");
}

// A wrapper installed under the tool's prefixed name (or found through a
// folder of links on PATH) must not start itself.
TEST_F(WrapperTest, WrapperNeverRunsItself) {
  tree.add_plugin();
  std::string links = dir / "links", fakes = dir / "fakes";
  symlink_to(tree.wrapper_path("tov-ar"), links + "/" + triple + "-ar");
  copy_file(FAKE_TOOL, fakes + "/" + triple + "-ar");

  run_result r = run({tree.wrapper_path("tov-ar"), "t"}, env(links + ":" + fakes), "", "", 20);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  auto runs = recorded_runs(log);
  ASSERT_EQ(runs.size(), 1u) << "the fake tool runs exactly once";
  EXPECT_EQ(runs[0], (std::vector<std::string>{fakes + "/" + triple + "-ar", "--plugin",
                                               runs[0][2], "-t"}));

  // Only the self-link: the usual message, at once.
  run_result alone = run({tree.wrapper_path("tov-ar"), "t"}, env(links + ":" + links), "", "", 20);
  EXPECT_EQ(alone.exit_code(), 1);
  EXPECT_EQ(alone.err, tree.wrapper_path("tov-ar") + ": Cannot find binary '" + triple + "-ar'\n");

  // The same inside the tree's own tool directory: "ar" there is the wrapper
  // itself (a hard link), so the search goes on to PATH.
  ASSERT_EQ(link(tree.wrapper_path("tov-ar").c_str(), (tree.tooldir + "ar").c_str()), 0);
  std::filesystem::remove(log);
  run_result in_tree = run({tree.wrapper_path("tov-ar"), "t"}, env(fakes), "", "", 20);
  ASSERT_EQ(in_tree.exit_code(), 0) << in_tree.err;
  ASSERT_EQ(recorded_runs(log).size(), 1u);
  EXPECT_EQ(last_run()[0], fakes + "/" + triple + "-ar");
}

TEST_F(WrapperTest, IgnoredSigchldDoesNotTurnSuccessIntoFailure) {
  tree.add_plugin();
  tree.add_tool("nm");
  for (int code : {0, 3}) {
    run_result r = run({IGNORE_SIGCHLD, tree.wrapper_path("tov-nm"), "x"},
                       env("/nonexistent", {"FAKE_TOOL_EXIT=" + std::to_string(code)}));
    EXPECT_EQ(r.exit_code(), code) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace tov::test
