// The three wrappers run as a user runs them, against installation trees of
// fake tools built under a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "process_util.h"
#include "search/relocate.h"
#include "test_util.h"
#include "wrapper_tree.h"

namespace tov::test {
namespace {

class WrapperTest : public wrapper_tree_test {
 protected:
  std::vector<std::string> env_without_path(std::vector<std::string> more = {}) {
    more.push_back(tool_script());
    return environment_with(more, {"TOV_EXEC_PREFIX", "PATH"});
  }
  std::vector<std::string> last_run() {
    auto runs = read_argv_log(log);
    if (runs.empty()) return {};
    return runs.back();
  }
};

// The usage error before any lookup, and the missing plugin and tool, are
// rows of BadInputTest.EveryFailureReachesTheUserAsOneLineWithStatusOne.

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
  copy_file(TOV_TEST_CHILD_PATH, b + "/nm");
  for (const std::vector<std::string>& option :
       {std::vector<std::string>{"-B", b}, std::vector<std::string>{"-B" + b + "/"},
        std::vector<std::string>{"-B" + b}}) {
    std::vector<std::string> argv{tree.wrapper_path("tov-nm")};
    argv.insert(argv.end(), option.begin(), option.end());
    argv.push_back("lib.a");
    std::filesystem::remove(log);
    run_result r = run(argv, env("/nonexistent"));
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(last_run(),
              (std::vector<std::string>{b + "/nm", "--plugin", b + "/" + plugin_name, "lib.a"}));
  }
}

// A FIFO named like the plugin and like the tool in the -B directory is
// passed over, as a directory is, and the tree's own files are used: a tool
// that reads its plugin, as this one does, would otherwise wait for a writer
// for ever (the process group is killed at a deadline).
TEST_F(WrapperTest, FifosInTheBDirectoryArePassedOver) {
  tree.add_plugin();
  write_file(tree.tooldir + "nm", "#!/bin/sh\n: <\"$2\" && printf '%s\\n' \"$0\" \"$2\"\n", 0755);
  std::string b = dir / "bdir";
  make_dirs(b);
  ASSERT_EQ(mkfifo((b + "/" + plugin_name).c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((b + "/nm").c_str(), 0755), 0);
  group_process p({tree.wrapper_path("tov-nm"), "-B", b, "lib.a"}, env("/nonexistent"));
  run_result r = p.wait(10);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  std::size_t line = r.out.find('\n');
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_EQ(normal(r.out.substr(0, line)), tree.tooldir + "nm");
  EXPECT_EQ(normal(r.out.substr(line + 1)), normal(tree.plugin()) + "\n");
}

TEST_F(WrapperTest, EmptyBValueLooksInTheWorkingDirectory) {
  std::string work = dir / "work";
  write_file(work + "/" + plugin_name, "");
  copy_file(TOV_TEST_CHILD_PATH, work + "/ranlib");
  // A different "ranlib" first on PATH must not be the one started.
  std::string decoy = dir / "decoy";
  write_file(decoy + "/ranlib", "#!/bin/sh\necho decoy >&2\nexit 42\n", 0755);
  run_result r = run({tree.wrapper_path("tov-ranlib"), "-B", "", "lib.a"}, env(decoy), "", work);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Both are named by a path, so that the tool's loader opens the plugin
  // found and not a namesake along its library path.
  EXPECT_EQ(last_run(),
            (std::vector<std::string>{"./ranlib", "--plugin", "./" + plugin_name, "lib.a"}));
}

TEST_F(WrapperTest, PrefixedToolIsFoundOnPathWhenTheTreeHasNone) {
  tree.add_plugin();
  std::string path_dir = dir / "pathbin";
  copy_file(TOV_TEST_CHILD_PATH, path_dir + "/" + triple + "-ar");
  // A plain "ar" on PATH is never taken.
  copy_file(TOV_TEST_CHILD_PATH, dir / "plain/ar");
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
    run_result r = run({self}, env("/nonexistent", {}, {"exit", std::to_string(code)}));
    EXPECT_EQ(r.exit_code(), code);
    EXPECT_EQ(r.err, "");
  }
  run_result killed = run({self}, env("/nonexistent", {}, {"raise", "9"}));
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

// A tool that is a script without a "#!" line has no format the system
// knows: it runs under /bin/sh, as execvp runs one, with its own path as $0
// and the whole argument vector after it.
TEST_F(WrapperTest, ScriptWithoutInterpreterLineRunsUnderTheShell) {
  tree.add_plugin();
  write_file(tree.tooldir + "ar", "printf '[%s]' \"$0\" \"$@\"\n", 0755);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"rcs", "lib.a", "two words"}}) {
    std::vector<std::string> argv{tree.wrapper_path("tov-ar")};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r = run(argv, env("/nonexistent"));
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // "[a][b]..." into its fields, the two paths folded (the wrapper keeps
    // its ".." steps).
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < r.out.size();) {
      std::size_t end = r.out.find(']', at);
      ASSERT_TRUE(r.out[at] == '[' && end != std::string::npos) << r.out;
      fields.push_back(r.out.substr(at + 1, end - at - 1));
      at = end + 1;
    }
    ASSERT_GE(fields.size(), 3u) << r.out;
    fields[0] = normal(fields[0]);
    fields[2] = normal(fields[2]);
    std::vector<std::string> want{tree.tooldir + "ar", "--plugin", normal(tree.plugin())};
    if (!args.empty()) want.insert(want.end(), {"-rcs", "lib.a", "two words"});
    EXPECT_EQ(fields, want);
  }
}

TEST_F(WrapperTest, StandardStreamsAndEnvironmentPassThrough) {
  tree.add_plugin();
  tree.add_tool("ar");
  run_result r = run(
      {tree.wrapper_path("tov-ar"), "t"},
      env("/nonexistent", {"MARKER=kept as is"}, {"err", "to-err\n", "getenv", "MARKER", "cat"}),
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
  std::string moved_bin = moved_root + "/" + TOV_REL_BINDIR;
  std::string moved_tooldir = normal(moved_root + "/" + TOV_REL_TOOLDIR);

  auto tool_seen = [&](const std::vector<std::string>& argv, const std::string& cwd,
                       const std::vector<std::string>& e) {
    std::filesystem::remove(log);
    run_result r = run(argv, e, "", cwd);
    EXPECT_EQ(r.exit_code(), 0) << argv[0] << ": " << r.err;
    auto seen = last_run();
    return seen.empty() ? std::string()
                        : normal(std::filesystem::absolute(cwd.empty() ? "." : cwd) / seen[0]);
  };

  // Absolute path into the moved tree.
  EXPECT_EQ(tool_seen({moved_bin + "tov-nm"}, "", env("/nonexistent")), moved_tooldir + "nm");
  // A relative start from another working directory.
  EXPECT_EQ(tool_seen({"./tov-nm"}, moved_bin, env("/nonexistent")), moved_tooldir + "nm");
  // A symbolic link elsewhere, absolute and relative: links are followed to the tree.
  symlink_to(moved_bin + "tov-nm", dir / "links/abs-nm");
  symlink_to(std::filesystem::relative(moved_bin + "tov-nm", dir / "links").string(),
             dir / "links/rel-nm");
  EXPECT_EQ(tool_seen({dir / "links/abs-nm"}, "", env("/nonexistent")), moved_tooldir + "nm");
  EXPECT_EQ(tool_seen({dir / "links/rel-nm"}, "", env("/nonexistent")), moved_tooldir + "nm");
  // Started by bare name, found along PATH.
  EXPECT_EQ(tool_seen({"tov-nm"}, dir.path(), env(dir / "empty:" + moved_bin)),
            moved_tooldir + "nm");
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
  copy_file(TOV_TEST_CHILD_PATH, fakes + "/" + triple + "-ar");

  run_result r = run({tree.wrapper_path("tov-ar"), "t"}, env(links + ":" + fakes), "", "", 20);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  auto runs = read_argv_log(log);
  ASSERT_EQ(runs.size(), 1u) << "the fake tool runs exactly once";
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{fakes + "/" + triple + "-ar", "--plugin", runs[0][2], "-t"}));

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
  ASSERT_EQ(read_argv_log(log).size(), 1u);
  EXPECT_EQ(last_run()[0], fakes + "/" + triple + "-ar");
}

// Where a wrapper that took its own name for a path relative to the working
// directory would look: the relocation of a program with no directory.
struct planted_dirs {
  std::string tooldir, plugindir;
};
planted_dirs cwd_relative_dirs(const std::string& cwd) {
  char* lib =
      make_relative_prefix("no-such-program-anywhere", TOV_INSTALL_BINDIR, TOV_INSTALL_LIBDIR);
  char* libexec =
      make_relative_prefix("no-such-program-anywhere", TOV_INSTALL_BINDIR, TOV_INSTALL_LIBEXECDIR);
  planted_dirs d;
  if (lib != nullptr && libexec != nullptr && lib[0] != '/' && libexec[0] != '/') {
    d.tooldir = normal(cwd + "/" + lib + triple + "/" + version + "/" + TOV_TOOLDIR_OFFSET +
                       triple + "/bin") +
                "/";
    d.plugindir = normal(cwd + "/" + libexec + triple + "/" + version) + "/";
  }
  std::free(lib);
  std::free(libexec);
  return d;
}

// A tool and a plugin planted where a relocation relative to the working
// directory would find them never run, however the wrapper's element 0 fails
// to lead to it: a bare name not on PATH (exec -a), an empty one, or none at
// all; an empty TOV_EXEC_PREFIX counts as unset. The wrapper finds its own
// tree through /proc/self/exe, or reports what it lacks.
TEST_F(WrapperTest, FilesPlantedNextToTheWorkingDirectoryNeverRun) {
  std::string work = dir / "cwd/work";
  make_dirs(work);
  planted_dirs planted = cwd_relative_dirs(work);
  if (planted.tooldir.empty())
    GTEST_SKIP() << "the configured directories relocate to absolute paths";
  std::string marker = dir / "planted-ran";
  write_file(planted.tooldir + "nm", "#!/bin/sh\necho planted > '" + marker + "'\n", 0755);
  write_file(planted.plugindir + plugin_name, "planted plugin\n");
  tree.add_tool("nm");

  std::string loose = dir / "loose/bin/tov-nm";
  copy_file(built("tov-nm"), loose);
  struct {
    const char* what;
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> extra_env;
    bool own_tree;  // the wrapper sits in a tree with a plugin
  } cases[] = {
      {"bare name, tree", tree.wrapper_path("tov-nm"), {"tov-nm", "x"}, {}, true},
      {"empty name, tree", tree.wrapper_path("tov-nm"), {"", "x"}, {}, true},
      {"no arguments, tree", tree.wrapper_path("tov-nm"), {}, {}, true},
      {"empty TOV_EXEC_PREFIX, tree",
       tree.wrapper_path("tov-nm"),
       {"tov-nm"},
       {"TOV_EXEC_PREFIX="},
       true},
      {"bare name, loose copy", loose, {"tov-nm", "x"}, {}, false},
      {"empty TOV_EXEC_PREFIX, loose copy", loose, {"tov-nm"}, {"TOV_EXEC_PREFIX="}, false},
  };
  tree.add_plugin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log);
    group_process p(c.argv, env("/nonexistent", c.extra_env), work, -1, c.program);
    run_result r = p.wait(20);
    EXPECT_FALSE(exists(marker)) << "the planted tool ran";
    if (c.own_tree) {
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      auto seen = last_run();
      ASSERT_GE(seen.size(), 3u);
      EXPECT_EQ(normal(seen[0]), tree.tooldir + "nm");
      EXPECT_EQ(normal(seen[2]), normal(tree.plugin()));
    } else {
      std::string name = c.argv.empty() ? "tov-nm" : c.argv[0];
      EXPECT_EQ(r.exit_code(), 1);
      EXPECT_EQ(r.err, name + ": Cannot find plugin '" + plugin_name + "'\n");
    }
  }
}

// TOV_DEBUG (not empty) makes the wrapper name each candidate it tries for
// the plugin and the tool, then run the tool as ever; without it, or empty,
// standard error holds the tool's own output only.
TEST_F(WrapperTest, DebugTracesEachCandidateAndOtherwiseChangesNothing) {
  tree.add_plugin();
  std::string path_dir = dir / "pathbin";
  copy_file(TOV_TEST_CHILD_PATH, path_dir + "/" + triple + "-nm");
  auto candidates = [](const std::string& err) {
    std::vector<std::string> tried;
    std::size_t at = 0;
    while ((at = err.find("  - trying: ", at)) != std::string::npos) {
      at += 12;
      std::size_t end = err.find('\n', at);
      tried.push_back(normal(err.substr(at, end - at)));
    }
    return tried;
  };
  run_result traced = run({tree.wrapper_path("tov-nm"), "x"},
                          env(path_dir, {"TOV_DEBUG=1"}, {"err", "from the tool\n"}));
  EXPECT_EQ(traced.exit_code(), 0) << traced.err;
  EXPECT_EQ(candidates(traced.err),
            (std::vector<std::string>{normal(tree.tooldir + plugin_name), normal(tree.plugin()),
                                      normal(tree.tooldir + "nm"), normal(tree.libexecdir + "nm"),
                                      path_dir + "/" + triple + "-nm"}));
  EXPECT_NE(traced.err.find("Looking for '" + plugin_name + "'\n"), std::string::npos);
  EXPECT_EQ(traced.err.substr(traced.err.size() - 14), "from the tool\n");
  ASSERT_FALSE(last_run().empty());

  for (const char* quiet : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    std::vector<std::string> more;
    if (quiet != nullptr) more.push_back(std::string("TOV_DEBUG=") + quiet);
    run_result r =
        run({tree.wrapper_path("tov-nm"), "x"}, env(path_dir, more, {"err", "from the tool\n"}));
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.err, "from the tool\n");
  }
  // A failed lookup traces too, then gives its usual message.
  run_result missing = run({tree.wrapper_path("tov-nm")}, env("/nonexistent", {"TOV_DEBUG=yes"}));
  EXPECT_EQ(missing.exit_code(), 1);
  EXPECT_NE(missing.err.find("  - trying: "), std::string::npos);
  EXPECT_EQ(missing.err.substr(missing.err.rfind(tree.wrapper_path("tov-nm") + ": ")),
            tree.wrapper_path("tov-nm") + ": Cannot find binary '" + triple + "-nm'\n");
}

// A tool that starts the wrapper again (here a script found as the prefixed
// tool name on PATH) ends the chain at the second wrapper: one line, status
// 1, one script run. The script counts its runs and gives up after five, so
// that a regression cannot run away; the process group is killed at a
// deadline as well.
TEST_F(WrapperTest, ScriptThatCallsTheWrapperAgainEndsAfterOneLevel) {
  tree.add_plugin();
  std::string scripts = dir / "scripts", count = dir / "count";
  write_file(scripts + "/" + triple + "-ar",
             "#!/bin/sh\necho run >> '" + count +
                 "'\n"
                 "n=0; while read -r line; do n=$((n + 1)); done < '" +
                 count +
                 "'\n"
                 "[ \"$n\" -le 5 ] || exit 99\n"
                 "exec '" +
                 tree.wrapper_path("tov-ar") + "' \"$@\"\n",
             0755);
  group_process p({tree.wrapper_path("tov-ar"), "t", "lib.a"}, env(scripts), "", -1);
  run_result r = p.wait(20);
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.err, tree.wrapper_path("tov-ar") +
                       ": a wrapper's tool started a wrapper again (TOV_WRAPPER_DEPTH=1)\n");
  EXPECT_EQ(read_file(count), "run\n") << "one script run: two wrappers in all";

  // The tool itself sees the marker.
  std::filesystem::remove(scripts + "/" + triple + "-ar");
  copy_file(TOV_TEST_CHILD_PATH, scripts + "/" + triple + "-ar");
  run_result seen =
      run({tree.wrapper_path("tov-ar"), "t"}, env(scripts, {}, {"getenv", "TOV_WRAPPER_DEPTH"}));
  EXPECT_EQ(seen.exit_code(), 0) << seen.err;
  EXPECT_EQ(seen.out, "TOV_WRAPPER_DEPTH=1\n");
  // An empty marker counts as unset, and the tool sees the wrapper's.
  seen = run({tree.wrapper_path("tov-ar"), "t"},
             env(scripts, {"TOV_WRAPPER_DEPTH="}, {"getenv", "TOV_WRAPPER_DEPTH"}));
  EXPECT_EQ(seen.exit_code(), 0) << seen.err;
  EXPECT_EQ(seen.out, "TOV_WRAPPER_DEPTH=1\n");
}

// Standard error less the notes a sanitizer build writes when it finds no
// /proc ("==pid==WARNING: ..." and the lines that continue one).
std::string without_sanitizer_notes(const std::string& err) {
  std::string kept, line;
  bool in_note = false;
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size() - 1;
    line = err.substr(at, end + 1 - at);
    at = end + 1;
    bool note = line.rfind("==", 0) == 0;
    bool continued =
        in_note && (line.rfind("False positive", 0) == 0 || line.rfind("For details", 0) == 0);
    in_note = note || continued;
    if (!in_note) kept += line;
  }
  return kept;
}

// Without /proc the wrapper cannot ask the system which file it is. A link
// to it on PATH under the prefixed tool name is then told apart by the name
// it was started by, when that leads to it; when it does not (exec -a), the
// second wrapper stops at once. Runs as root in a mount namespace of its own
// with an empty /proc; the process group is killed at a deadline. A wrapper
// that cannot locate itself searches the configured directories, so an empty
// file system is mounted over them there too: whatever is installed at the
// configured prefix on this machine must not decide the outcome.
TEST_F(WrapperTest, SelfLinkOnPathWithoutProcEndsAfterOneLevel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::string unshare = system_program("unshare"), mount = system_program("mount"),
              bash = system_program("bash");
  if (unshare.empty() || mount.empty() || bash.empty())
    GTEST_SKIP() << "needs unshare, mount and bash";
  group_process probe({unshare, "--mount", "--propagation", "private", bash, "-c", "exit 0"},
                      env("/nonexistent"));
  if (probe.wait(10).exit_code() != 0) GTEST_SKIP() << "unshare --mount is not available";

  tree.add_plugin();
  std::string links = dir / "links", plugins = dir / "plugins";
  symlink_to(tree.wrapper_path("tov-ar"), links + "/" + triple + "-ar");
  write_file(plugins + "/" + plugin_name, "");
  std::string no_proc =
      "'" + mount + "' -t tmpfs none /proc || exit 97; test -e /proc/self/exe && exit 98; ";
  for (const char* configured : {TOV_INSTALL_LIBDIR, TOV_INSTALL_LIBEXECDIR})
    no_proc += "if test -d '" + std::string(configured) + "'; then '" + mount +
               "' -t tmpfs none '" + configured + "' || exit 96; fi; ";
  struct {
    const char* what;
    std::string script;
    std::string message;
  } cases[] = {
      {"started by its path", no_proc + "exec \"$@\"",
       tree.wrapper_path("tov-ar") + ": Cannot find binary '" + triple + "-ar'\n"},
      {"started under a name that leads nowhere", no_proc + "exec -a tov-ar \"$@\"",
       links + "/" + triple + "-ar" +
           ": a wrapper's tool started a wrapper again (TOV_WRAPPER_DEPTH=1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    group_process p({unshare, "--mount", "--propagation", "private", bash, "-c", c.script, "bash",
                     tree.wrapper_path("tov-ar"), "-B", plugins, "t"},
                    env(links));
    run_result r = p.wait(20);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(without_sanitizer_notes(r.err), c.message);
  }
}

TEST_F(WrapperTest, IgnoredSigchldDoesNotTurnSuccessIntoFailure) {
  tree.add_plugin();
  tree.add_tool("nm");
  for (int code : {0, 3}) {
    // The helper child ignores SIGCHLD, sets the tool's script and execs the
    // wrapper.
    std::string tool = tool_script({"exit", std::to_string(code)});
    std::vector<std::string> e = env("/nonexistent");
    std::erase_if(e, [](const std::string& v) { return v.rfind("TOV_TEST_CHILD=", 0) == 0; });
    run_result r = run({TOV_TEST_CHILD_PATH, "ignore-sigchld", "setenv", "TOV_TEST_CHILD",
                        tool.substr(tool.find('=') + 1), "exec", tree.wrapper_path("tov-nm"), "x"},
                       e);
    EXPECT_EQ(r.exit_code(), code) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// Dying with the wrapper is a defence, not a condition: where the kernel
// refuses prctl (a seccomp filter, whatever its error number), the tool runs
// all the same, once, with the wrapper's streams, and its status is the
// wrapper's.
TEST_F(WrapperTest, ToolRunsWhereTheKernelRefusesPrctl) {
  if (std::string why = system_call_refusal_unavailable(); !why.empty()) GTEST_SKIP() << why;
  tree.add_plugin();
  tree.add_tool("nm");
  for (int error : {EPERM, EACCES, ENOSYS}) {
    SCOPED_TRACE(std::strerror(error));
    std::filesystem::remove(log);
    std::string seen = in_subprocess([&]() -> std::string {
      std::string why = refuse_system_call(SYS_prctl, error);
      if (!why.empty()) return why;
      run_result r = run({tree.wrapper_path("tov-nm"), "lib.a"},
                         env("/nonexistent", {}, {"cat", "exit", "3"}), "input\n");
      if (r.exit_code() != 3) return "status " + std::to_string(r.status) + ": " + r.err;
      if (r.out != "input\n") return "output " + r.out;
      if (!r.err.empty()) return "error output " + r.err;
      return "";
    });
    EXPECT_EQ(seen, "");
    EXPECT_EQ(read_argv_log(log).size(), 1u) << "the tool must run exactly once";
  }
}

}  // namespace
}  // namespace tov::test
