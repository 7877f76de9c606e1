// The wrappers against bad and extreme input from the command line, the
// environment and the directory tree: every failure they report, odd bytes in
// paths, argument vectors at the system's limits, broken temporary
// directories, odd descriptors and misbehaving tools.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "wrapper_tree.h"

namespace tov::test {
namespace {

const std::string usage = "Usage: tov-ar [-B prefix] ar arguments ...\n";

// The total that the kernel counts against its argument limit for the strings
// (and their pointers) of an argument vector and an environment.
std::size_t vector_bytes(const std::vector<std::string>& strings) {
  std::size_t total = 0;
  for (const auto& s : strings) total += s.size() + 1 + sizeof(char*);
  return total;
}

class BadInputTest : public wrapper_tree_test {
 protected:
  // Runs and returns what the tool was started with (empty: it did not run).
  std::vector<std::string> tool_saw(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& e,
                                    const std::string& cwd = "") {
    std::filesystem::remove(log);
    run_result r = run(argv, e, "", cwd);
    EXPECT_EQ(r.exit_code(), 0) << argv[0] << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return read_one_argv_log(log);
  }

  // The tool's path exactly as the wrapper starts it (with the ".." steps of
  // the relocated directories), taken from a run of the helper child.
  std::string tool_path_as_started(const std::string& wrapper_name) {
    std::vector<std::string> seen =
        tool_saw({tree.wrapper_path(wrapper_name)}, env("/nonexistent"));
    return seen.empty() ? std::string("(the tool did not run)") : seen[0];
  }
};

// Every row of the failure table, from what a user types and installs. The
// tool's path in the messages is the one it was started with.
TEST_F(BadInputTest, EveryFailureReachesTheUserAsOneLineWithStatusOne) {
  std::string bad_script = dir / "bad-script";
  write_file(bad_script, "#!" + dir / "no-such-interpreter" + "\n", 0755);
  // Whether this system writes a core for the helper child decides the suffix.
  scratch_dir core_dir;
  run_result direct_core = run({TOV_TEST_CHILD_PATH, "raise-core", "6"},
                               environment_with({}, {"TOV_TEST_CHILD"}), "", core_dir.path());
  ASSERT_EQ(direct_core.term_signal(), 6);
  const std::string core_suffix = WCOREDUMP(direct_core.status) ? ", core dumped" : "";

  for (const auto& w : wrappers) {
    SCOPED_TRACE(w.name);
    std::string self = tree.wrapper_path(w.name);
    tree.remove(tree.plugin());
    tree.remove(tree.tooldir + w.tool);
    struct expectation {
      std::vector<std::string> args;
      std::vector<std::string> actions;  // of the tool
      std::string err;
    };

    // Before any lookup: "-B" without its value, wherever it stands.
    for (const auto& args :
         {std::vector<std::string>{"-B"}, std::vector<std::string>{"rcs", "lib.a", "-B"},
          std::vector<std::string>{"--", "x", "-B"}}) {
      std::vector<std::string> argv{self};
      argv.insert(argv.end(), args.begin(), args.end());
      run_result r = run(argv, env("/nonexistent"));
      EXPECT_EQ(r.exit_code(), 1);
      EXPECT_EQ(r.err, usage);
      EXPECT_EQ(r.out, "");
    }

    run_result no_plugin = run({self, "x"}, env("/nonexistent"));
    EXPECT_EQ(no_plugin.exit_code(), 1);
    EXPECT_EQ(no_plugin.err, self + ": Cannot find plugin '" + plugin_name + "'\n");

    tree.add_plugin();
    run_result no_tool = run({self, "x"}, env("/nonexistent"));
    EXPECT_EQ(no_tool.exit_code(), 1);
    EXPECT_EQ(no_tool.err, self + ": Cannot find binary '" + triple + "-" + w.tool + "'\n");

    tree.add_tool(w.tool);
    std::string tool = tool_path_as_started(w.name);
    const expectation after_start[] = {
        {{"x"}, {"raise", "15"}, tool + " terminated with signal 15 [" + strsignal(15) + "]\n"},
        {{"x"}, {"raise", "11"}, tool + " terminated with signal 11 [" + strsignal(11) + "]\n"},
        {{"x"},
         {"raise-core", "6"},
         tool + " terminated with signal 6 [" + strsignal(6) + "]" + core_suffix + "\n"},
    };
    for (const auto& c : after_start) {
      std::vector<std::string> argv{self};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      run_result r = run(argv, env("/nonexistent", {}, c.actions), "", core_dir.path());
      EXPECT_EQ(r.exit_code(), 1) << c.err;
      EXPECT_EQ(r.err, c.err);
    }

    // A tool that passes the execute check but whose interpreter is missing.
    tree.add_tool(w.tool, bad_script);
    run_result no_start = run({self, "x"}, env("/nonexistent"));
    EXPECT_EQ(no_start.exit_code(), 1);
    EXPECT_EQ(no_start.err, "Error running " + tool + ": execvp\n");
  }
}

// The tool's argument vector is the one allocation that grows with the
// command line. Under a data limit that just lets the wrapper get through its
// lookups, a long command line makes that allocation fail, and the wrapper
// ends with the out-of-memory report, naming it, for exactly (arguments + 4)
// pointers.
TEST_F(BadInputTest, ArgumentVectorBeyondTheMemoryLimitGivesTheOutOfMemoryReport) {
  tree.add_plugin();
  std::string self = tree.wrapper_path("tov-nm");
  const std::string no_binary = self + ": Cannot find binary '" + triple + "-nm'\n";
  auto gets_through_lookups = [&](rlim_t limit) {
    start_options o;
    o.argv = {self};
    o.env = env("/nonexistent");
    o.data_limit = limit;
    run_result r = launch(o);
    return r.exit_code() == 1 && r.err == no_binary;
  };
  constexpr rlim_t step = 64 * 1024;
  rlim_t low = 1, high = 4096;  // in steps: 64 KiB to 256 MiB
  if (!gets_through_lookups(high * step))
    GTEST_SKIP() << "the wrapper does not start under a data limit";
  ASSERT_FALSE(gets_through_lookups(low * step));
  while (high - low > 1) {
    rlim_t mid = (low + high) / 2;
    (gets_through_lookups(mid * step) ? high : low) = mid;
  }
  const rlim_t limit = high * step + 8 * step;

  const std::size_t count = 150000;
  std::vector<std::string> argv{self};
  argv.insert(argv.end(), count, "a");
  if (vector_bytes(argv) + vector_bytes(env("/nonexistent")) + 64 * 1024 >
      static_cast<std::size_t>(sysconf(_SC_ARG_MAX))) {
    GTEST_SKIP() << "the argument limit of this system is too small";
  }
  ASSERT_LT(8 * step, (count + 1) * sizeof(char*)) << "the vector must not fit into the slack";
  tree.add_tool("nm");
  start_options o;
  o.argv = argv;
  o.env = env("/nonexistent");
  o.data_limit = limit;
  run_result r = launch(o);
  EXPECT_EQ(r.exit_code(), 1) << r.err;
  const std::string head = "\n" + self + ": out of memory allocating " +
                           std::to_string((count + 1 + 4) * sizeof(char*)) +
                           " bytes after a total of ";
  const std::string tail = " bytes\n";
  ASSERT_GT(r.err.size(), head.size() + tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(0, head.size()), head);
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  std::string total = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
  EXPECT_EQ(total.find_first_not_of("0123456789"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(log)) << "the tool must not run";

  // The same command line without the limit goes through.
  o.data_limit = RLIM_INFINITY;
  run_result unlimited = launch(o);
  EXPECT_EQ(unlimited.exit_code(), 0) << unlimited.err;
}

TEST_F(BadInputTest, HundredThousandArgumentsReachTheToolIntact) {
  tree.add_plugin();
  tree.add_tool("ar");
  const char* shapes[] = {
      "",       " ", "\nleading newline", "trailing newline\n", "\xff\xfe\x80",
      "%s%n%x", "-", "--plugin",          "@no-such-file",      "tab\tand space"};
  std::vector<std::string> args{"t"};
  for (int i = 1; i < 100000; ++i) {
    args.push_back(i % 11 == 10 ? "arg" + std::to_string(i) : shapes[i % 11]);
  }
  // A "-B" option in the middle is taken out; everything after it moves up.
  const std::size_t option_at = 50000;
  args[option_at] = "-B" + dir / "nowhere";
  std::vector<std::string> argv{tree.wrapper_path("tov-ar")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = env("/nonexistent");
  if (vector_bytes(argv) + vector_bytes(e) + 64 * 1024 >
      static_cast<std::size_t>(sysconf(_SC_ARG_MAX))) {
    GTEST_SKIP() << "the argument limit of this system is too small";
  }

  std::vector<std::string> seen = tool_saw(argv, e);
  std::vector<std::string> expected = args;
  expected.erase(expected.begin() + option_at);
  expected[0] = "-t";
  ASSERT_EQ(seen.size(), expected.size() + 3);
  EXPECT_EQ(normal(seen[0]), tree.tooldir + "ar");
  EXPECT_EQ(seen[1], "--plugin");
  EXPECT_EQ(normal(seen[2]), normal(tree.plugin()));
  std::size_t first_difference = expected.size();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (seen[i + 3] != expected[i]) {
      first_difference = i;
      break;
    }
  }
  EXPECT_EQ(first_difference, expected.size())
      << "argument " << first_difference << " differs: '" << seen[first_difference + 3] << "'";
}

// The wrapper hands the tool its own arguments plus "--plugin" and the
// plugin's path, and the tool's path in place of its own. So a command line
// that just fits into the kernel's limit for the wrapper's own start is too
// long for the tool's. (A single argument over the per-string limit,
// MAX_ARG_STRLEN, would not do: it fails the wrapper's own start already.)
// The limit depends on the stack limit and the environment, so it is found
// by bisection over the size of the command line, starting the wrapper
// itself with exactly the environment of the final run.
TEST_F(BadInputTest, CommandLineThatFitsTheWrapperButNotTheToolGivesExecvpError) {
  tree.add_plugin();
  tree.add_tool("nm");
  std::string self = tree.wrapper_path("tov-nm");
  std::string tool = tool_path_as_started("tov-nm");
  std::vector<std::string> e = env("/nonexistent");

  auto command_line = [&](std::size_t bytes) {
    std::vector<std::string> argv{self};
    for (std::size_t done = 0; done < bytes;) {
      std::size_t n = std::min<std::size_t>(999, bytes - done);
      argv.emplace_back(n, static_cast<char>('a' + argv.size() % 26));
      done += n;
    }
    return argv;
  };
  auto attempt = [&](std::size_t bytes) {
    std::filesystem::remove(log);
    start_options o;
    o.argv = command_line(bytes);
    o.env = e;
    run_result r = launch(o);
    if (r.exit_code() == 127) {
      EXPECT_TRUE(failed_to_start(r)) << r.err;
    }
    if (failed_to_start(r)) {
      EXPECT_NE(r.err.find(std::strerror(E2BIG)), std::string::npos) << r.err;
    }
    return r;
  };

  std::size_t fits = 0, too_long = 8u << 20;
  if (!failed_to_start(attempt(too_long))) GTEST_SKIP() << "no argument limit below 8 MiB";
  ASSERT_FALSE(failed_to_start(attempt(fits)));
  while (too_long - fits > 1) {
    std::size_t mid = fits + (too_long - fits) / 2;
    (failed_to_start(attempt(mid)) ? too_long : fits) = mid;
  }
  run_result r = attempt(fits);
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.err, "Error running " + tool + ": execvp\n");
  EXPECT_FALSE(exists(log)) << "the tool must not have started";
  std::printf("wrapper's own start fits up to %zu bytes of arguments\n", fits);
}

// The wait is for the tool's end: a tool that stops and is continued later
// is waited for, and its exit status is the wrapper's.
TEST_F(BadInputTest, StoppedToolIsWaitedForUntilItEnds) {
  tree.add_plugin();
  tree.add_tool("nm");
  std::string pid_file = dir / "tool.pid";
  start_options o;
  o.argv = {tree.wrapper_path("tov-nm")};
  o.env = env("/nonexistent", {}, {"pid", pid_file, "stop", "exit", "4"});
  started wrapper_run(o);

  auto until = [](auto condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  ASSERT_TRUE(until([&] {
    std::string content = read_file(pid_file);
    return !content.empty() && content.back() == '\n';
  })) << "the tool did not start";
  pid_t tool = static_cast<pid_t>(std::stol(read_file(pid_file)));
  auto state = [&] {
    std::string stat = read_file("/proc/" + std::to_string(tool) + "/stat");
    std::size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size()
               ? '?'
               : stat[close_paren + 2];
  };
  ASSERT_TRUE(until([&] { return state() == 'T'; })) << "the tool did not stop";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(wrapper_run.running()) << "the wrapper ended while its tool was stopped";
  ASSERT_NO_FATAL_FAILURE(send_signal(tool, SIGCONT));
  run_result r = wrapper_run.wait();
  EXPECT_EQ(r.exit_code(), 4);
  EXPECT_EQ(r.err, "");
}

// Installation directories, "-B" values, PATH entries and the program's own
// name with bytes that shells and formats care about, and bytes that are not
// UTF-8. Nothing is interpreted: lookups work and messages carry the bytes.
TEST_F(BadInputTest, OddBytesInInstallationPathsBValuesAndPathEntries) {
  const std::string names[] = {"with space",   "new\nline", "tab\there", "\xff\xfe latin-1 \xe9",
                               "quote'\"$`\\", "%s%n%x",    "-B",        "..."};
  int index = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    std::string base = dir / ("case" + std::to_string(index++));
    install_tree odd(base + "/" + name);
    odd.add_plugin();
    odd.add_tool("nm");
    std::string self = odd.wrapper_path("tov-nm");

    std::vector<std::string> seen = tool_saw({self, "operand " + name}, env("/nonexistent"));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(normal(seen[0]), odd.tooldir + "nm");
    EXPECT_EQ(normal(seen[2]), normal(odd.plugin()));
    EXPECT_EQ(seen[3], "operand " + name);

    // The same tree, located through TOV_EXEC_PREFIX by a copy elsewhere.
    std::string loose = base + "/loose/tov-nm";
    copy_file(built("tov-nm"), loose);
    seen = tool_saw({loose}, env("/nonexistent", {"TOV_EXEC_PREFIX=" + odd.bindir}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(normal(seen[0]), odd.tooldir + "nm");

    // Messages repeat element 0 byte for byte.
    odd.remove(odd.plugin());
    run_result lost = run({self}, env("/nonexistent"));
    EXPECT_EQ(lost.exit_code(), 1);
    EXPECT_EQ(lost.err, self + ": Cannot find plugin '" + plugin_name + "'\n");

    // A "-B" directory of that name, separate and joined.
    std::string b = base + "/b " + name;
    write_file(b + "/" + plugin_name, "");
    copy_file(TOV_TEST_CHILD_PATH, b + "/nm");
    for (const auto& option :
         {std::vector<std::string>{"-B", b}, std::vector<std::string>{"-B" + b}}) {
      std::vector<std::string> argv{self};
      argv.insert(argv.end(), option.begin(), option.end());
      EXPECT_EQ(tool_saw(argv, env("/nonexistent")),
                (std::vector<std::string>{b + "/nm", "--plugin", b + "/" + plugin_name}));
    }

    // A PATH entry of that name supplies the prefixed tool.
    odd.add_plugin();
    odd.remove(odd.tooldir + "nm");
    std::string path_dir = base + "/p " + name;
    copy_file(TOV_TEST_CHILD_PATH, path_dir + "/" + triple + "-nm");
    seen = tool_saw({self}, env("/nonexistent:" + path_dir));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], path_dir + "/" + triple + "-nm");
  }
}

// A ":" inside the installation path is part of a directory name: the tool
// directory and the versioned libexec directory are one search entry each,
// so a tree installed under such a name finds its tool and plugin, and
// nothing at the pieces on either side of the ":" is ever looked at.
TEST_F(BadInputTest, ColonInTheInstallationPathIsPartOfTheDirectoryName) {
  // The relocation works from the canonical program path.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  install_tree colon(root + "/x:y");
  colon.add_plugin();
  colon.add_tool("nm");
  std::string self = colon.wrapper_path("tov-nm");

  // Decoys where the pieces would point: the directory x beside the tree,
  // and y/... below the working directory.
  write_file(root + "/x/" + plugin_name, "");
  copy_file(TOV_TEST_CHILD_PATH, root + "/x/nm");
  std::string work = dir / "work";
  std::string relative_libexec =
      std::string("y") + TOV_INSTALL_LIBEXECDIR + triple + "/" + version + "/";
  write_file(work + "/" + relative_libexec + plugin_name, "");
  make_dirs(work + "/y" + TOV_INSTALL_BINDIR);

  std::vector<std::string> seen = tool_saw({self}, env("/nonexistent"), work);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(normal(seen[0]), colon.tooldir + "nm");
  EXPECT_EQ(normal(seen[2]), normal(colon.plugin()));

  // Without its own plugin the tree reports it; the decoys are not taken.
  colon.remove(colon.plugin());
  run_result lost = run({self}, env("/nonexistent"), "", work);
  EXPECT_EQ(lost.exit_code(), 1);
  EXPECT_EQ(lost.err, self + ": Cannot find plugin '" + plugin_name + "'\n");
  colon.add_plugin();

  // "-B" with a ":" is one directory too.
  std::string b = dir / "p:q";
  write_file(b + "/" + plugin_name, "");
  copy_file(TOV_TEST_CHILD_PATH, b + "/nm");
  EXPECT_EQ(tool_saw({self, "-B", b}, env("/nonexistent")),
            (std::vector<std::string>{b + "/nm", "--plugin", b + "/" + plugin_name}));

  // A PATH entry cannot hold a ":": the prefixed tool there is not found.
  colon.remove(colon.tooldir + "nm");
  copy_file(TOV_TEST_CHILD_PATH, b + "/" + triple + "-nm");
  run_result unsplit = run({self, "-B", b + "/nowhere"}, env(b), "", work);
  EXPECT_EQ(unsplit.exit_code(), 1);
  EXPECT_EQ(unsplit.err, self + ": Cannot find binary '" + triple + "-nm'\n");
}

// Values far longer than any buffer a fixed size would suggest: a "-B"
// directory and an element 0 longer than PATH_MAX, and a PATH of thousands of
// entries, through which the wrapper (started by its bare name) also finds
// its own tree.
TEST_F(BadInputTest, OverlongBValueElementZeroAndPath) {
  tree.add_plugin();
  tree.add_tool("nm");
  std::string self = tree.wrapper_path("tov-nm");

  std::string deep = dir / std::string(8000, 'd');
  std::vector<std::string> seen = tool_saw({self, "-B", deep, "x"}, env("/nonexistent"));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(normal(seen[0]), tree.tooldir + "nm");

  std::string long_name;
  for (int i = 0; i < 4000; ++i) long_name += "x/";
  long_name += "tov-nm";
  start_options o;
  o.program = self;
  o.argv = {long_name};
  o.env = env("/nonexistent");
  o.cwd = dir.path();
  // The tool that a run with `o` started, which got no argument of the
  // caller's ("" when none ran).
  auto tool_started = [&] {
    std::filesystem::remove(log);
    run_result r = launch(o);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::vector<std::string> argv = read_one_argv_log(log);
    EXPECT_EQ(argv.size(), 3u);
    return argv.empty() ? std::string() : argv[0];
  };
  // An element 0 that leads nowhere: the wrapper locates itself through
  // /proc/self/exe and finds its own tree.
  EXPECT_EQ(normal(tool_started()), tree.tooldir + "nm");

  std::string path = deep + ":";
  for (int i = 0; i < 2000; ++i) path += dir / ("nowhere" + std::to_string(i)) + ":";
  path += tree.bindir;
  std::string path_dir = dir / "pathbin";
  copy_file(TOV_TEST_CHILD_PATH, path_dir + "/" + triple + "-nm");
  path += ":" + path_dir;
  o.argv = {"tov-nm"};
  o.env = env(path);
  EXPECT_EQ(normal(tool_started()), tree.tooldir + "nm");
  tree.remove(tree.tooldir + "nm");
  EXPECT_EQ(tool_started(), path_dir + "/" + triple + "-nm");
}

// The wrappers make no temporary files, so a temporary directory that is a
// file, missing, empty or unwritable changes nothing, and a usable one stays
// empty.
TEST_F(BadInputTest, BrokenTemporaryDirectoriesChangeNothing) {
  tree.add_plugin();
  tree.add_tool("ar");
  // The unwritable directory must be unwritable for the wrapper, which as
  // root it never is: the runs go as nobody, through a tree nobody can read.
  const bool as_nobody = geteuid() == 0;
  if (as_nobody) {
    for (std::filesystem::path p = dir.path(); p != p.parent_path(); p = p.parent_path()) {
      struct stat st;
      if (p != dir.path() && (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)) {
        GTEST_SKIP() << p << " cannot be searched by other users";
      }
    }
    chmod(dir.path().c_str(), 0755);
  }
  std::string shared = dir / "shared";
  make_dirs(shared);
  chmod(shared.c_str(), 0777);
  std::string tool_log = shared + "/log";
  std::string file = dir / "a-file", locked = dir / "locked", usable = dir / "usable";
  write_file(file, "content\n");
  make_dirs(locked);
  chmod(locked.c_str(), 0500);
  make_dirs(usable);
  chmod(usable.c_str(), 0777);

  struct {
    const char* what;
    std::vector<std::string> set;
  } cases[] = {
      {"TMPDIR a regular file", {"TMPDIR=" + file}},
      {"TMPDIR missing", {"TMPDIR=" + dir / "missing"}},
      {"TMPDIR empty", {"TMPDIR="}},
      {"TMPDIR unwritable", {"TMPDIR=" + locked}},
      {"all three broken", {"TMPDIR=" + file, "TMP=" + dir / "missing", "TEMP=" + locked}},
      {"TMPDIR usable", {"TMPDIR=" + usable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> set = c.set;
    set.push_back("TOV_TEST_CHILD=" + child_script({"log", tool_log}));
    set.push_back("PATH=/nonexistent");
    start_options o;
    o.argv = {tree.wrapper_path("tov-ar"), "t", "lib.a"};
    o.env = environment_with(set, {"TOV_EXEC_PREFIX", "TMPDIR", "TMP", "TEMP"});
    o.as_nobody = as_nobody;
    o.cwd = shared;
    std::filesystem::remove(tool_log);
    run_result r = launch(o);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> seen = read_one_argv_log(tool_log);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3], "-t");
    EXPECT_EQ(read_file(file), "content\n");
    for (const std::string& d : {locked, usable}) {
      EXPECT_TRUE(std::filesystem::is_empty(d)) << d;
    }
  }
}

// How the tool treats its standard output is its own business: closing it
// early changes nothing, and a reader that has gone away kills the tool with
// SIGPIPE, which ends the wrapper the same quiet way.
// A caller that starts the wrapper with SIGPIPE blocked: the tool starts with
// that mask, and when it dies of SIGPIPE all the same, the wrapper ends by
// SIGPIPE too, silently, rather than staying alive with the signal pending.
TEST_F(BadInputTest, ToolDyingOfASignalTheCallerBlockedEndsTheWrapperByIt) {
  tree.add_plugin();
  tree.add_tool("nm");
  start_options o;
  o.argv = {tree.wrapper_path("tov-nm"), "x"};
  o.env = env("/nonexistent", {}, {"raise", std::to_string(SIGPIPE)});
  o.blocked = {SIGPIPE};
  started wrapper_run(o);
  run_result r = wrapper_run.wait();
  EXPECT_EQ(r.term_signal(), SIGPIPE) << "status " << r.status << ", error output: " << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(BadInputTest, ToolThatLosesItsStandardOutput) {
  tree.add_plugin();
  tree.add_tool("nm");
  for (int code : {0, 7}) {
    run_result r = run({tree.wrapper_path("tov-nm"), "x"},
                       env("/nonexistent", {},
                           {"close", "1", "err", "still here\n", "exit", std::to_string(code)}));
    EXPECT_EQ(r.exit_code(), code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "still here\n");
  }

  tree.add_tool("nm");
  std::string tool = tool_path_as_started("tov-nm");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  start_options o;
  o.argv = {tree.wrapper_path("tov-nm")};
  o.env = env("/nonexistent", {}, {"out", std::string(100000, 'o')});
  o.stdout_fd = fds[1];
  started broken(o);
  close(fds[1]);
  run_result r = broken.wait();
  EXPECT_EQ(r.term_signal(), SIGPIPE) << "status " << r.status;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(tool.find("/nm"), std::string::npos) << tool;
}

// Links that loop and directories where files are wanted are passed over
// like missing files, wherever they stand: in the tree, in a "-B" directory
// or along PATH.
TEST_F(BadInputTest, SymbolicLinkLoopsAndDirectoriesArePassedOver) {
  std::string self = tree.wrapper_path("tov-nm");
  const std::string no_plugin = self + ": Cannot find plugin '" + plugin_name + "'\n";
  const std::string no_binary = self + ": Cannot find binary '" + triple + "-nm'\n";
  auto fails_with = [&](const std::vector<std::string>& argv, const std::string& path,
                        const std::string& err) {
    run_result r = run(argv, env(path), "", "", 20);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, err);
  };

  symlink_to(plugin_name, tree.plugin());
  tree.add_tool("nm");
  fails_with({self}, "/nonexistent", no_plugin);
  tree.remove(tree.plugin());
  symlink_to(dir.path(), tree.plugin());  // a link to a directory
  fails_with({self}, "/nonexistent", no_plugin);
  tree.remove(tree.plugin());
  make_dirs(tree.plugin());  // a directory itself
  fails_with({self}, "/nonexistent", no_plugin);
  std::filesystem::remove(tree.plugin());
  tree.add_plugin();

  // A two-link loop in place of the tool; PATH then supplies it, past a
  // looping PATH entry and a directory of the prefixed name.
  tree.remove(tree.tooldir + "nm");
  symlink_to("nm.loop", tree.tooldir + "nm");
  symlink_to("nm", tree.tooldir + "nm.loop");
  fails_with({self}, "/nonexistent", no_binary);
  std::string loop_dir = dir / "loopdir", dir_entry = dir / "direntry", good = dir / "good";
  symlink_to("loopdir", loop_dir);
  make_dirs(dir_entry + "/" + triple + "-nm");
  symlink_to(triple + "-nm.loop", dir / ("selfloop/" + triple + "-nm"));
  symlink_to(triple + "-nm", dir / ("selfloop/" + triple + "-nm.loop"));
  fails_with({self}, loop_dir + ":" + dir_entry + ":" + dir / "selfloop", no_binary);
  copy_file(TOV_TEST_CHILD_PATH, good + "/" + triple + "-nm");
  std::vector<std::string> seen =
      tool_saw({self}, env(loop_dir + ":" + dir_entry + ":" + dir / "selfloop" + ":" + good));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], good + "/" + triple + "-nm");

  // "-B" naming a loop, or holding directories named like the plugin and
  // the tool: the tree's own are used.
  tree.remove(tree.tooldir + "nm");
  tree.remove(tree.tooldir + "nm.loop");
  tree.add_tool("nm");
  std::string b = dir / "bdir";
  make_dirs(b + "/" + plugin_name);
  make_dirs(b + "/nm");
  for (const std::string& option : {"-B" + loop_dir, "-B" + b}) {
    seen = tool_saw({self, option}, env("/nonexistent"));
    ASSERT_EQ(seen.size(), 3u) << option;
    EXPECT_EQ(normal(seen[0]), tree.tooldir + "nm");
    EXPECT_EQ(normal(seen[2]), normal(tree.plugin()));
  }
}

// Whatever standard descriptors the wrapper starts with, the tool starts with
// exactly those: the wrapper's own report pipe (which may take a free
// standard number) never reaches it, and nothing else leaks.
TEST_F(BadInputTest, ToolStartsWithExactlyTheStandardDescriptorsTheWrapperHad) {
  tree.add_plugin();
  tree.add_tool("ranlib");
  std::string fd_log = dir / "fds";
  for (int mask = 0; mask < 8; ++mask) {
    std::vector<int> closed;
    std::string open_ones;  // one a line, as the tool lists them
    for (int fd = 0; fd < 3; ++fd) {
      if ((mask & (1 << fd)) != 0) {
        closed.push_back(fd);
      } else {
        open_ones += std::to_string(fd) + "\n";
      }
    }
    SCOPED_TRACE("open: " + open_ones);
    std::filesystem::remove(fd_log);
    start_options o;
    o.argv = {tree.wrapper_path("tov-ranlib"), "lib.a"};
    o.env = env("/nonexistent", {}, {"fds-to", fd_log, "exit", "5"});
    o.closed = closed;
    run_result r = launch(o);
    EXPECT_EQ(r.exit_code(), 5) << r.err;
    EXPECT_EQ(read_file(fd_log), open_ones);
  }
}

// Every wrapper hands its tool the descriptors it was started with and
// nothing of its own; a descriptor the caller left inheritable gets through,
// which shows that the listing sees what the tool inherits.
TEST_F(BadInputTest, EveryWrapperAddsNoDescriptorOfItsOwn) {
  tree.add_plugin();
  std::string fd_log = dir / "fds";
  for (const auto& w : wrappers) {
    tree.add_tool(w.tool);
    for (bool keep : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (keep ? " keeping fd 5" : ""));
      std::filesystem::remove(fd_log);
      start_options o;
      o.argv = {tree.wrapper_path(w.name), "x"};
      o.env = env("/nonexistent", {}, {"fds-to", fd_log});
      if (keep) o.inherited = {5};
      run_result r = launch(o);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      EXPECT_EQ(read_file(fd_log), keep ? "0\n1\n2\n5\n" : "0\n1\n2\n");
    }
  }
}

// A wrapper started with no arguments at all, not even element 0 (the
// kernel may supply an empty one), still locates its tree, through
// TOV_EXEC_PREFIX or else through /proc/self/exe, and runs the tool with
// nothing but the plugin pair.
TEST_F(BadInputTest, EmptyArgumentVector) {
  tree.add_plugin();
  for (const auto& w : wrappers)
    for (bool exec_prefix : {true, false}) {
      SCOPED_TRACE(std::string(w.name) + (exec_prefix ? " with TOV_EXEC_PREFIX" : " alone"));
      tree.add_tool(w.tool);
      start_options o;
      o.program = tree.wrapper_path(w.name);
      o.env = exec_prefix ? env("/nonexistent", {"TOV_EXEC_PREFIX=" + tree.bindir})
                          : env("/nonexistent");
      std::filesystem::remove(log);
      run_result r = launch(o);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      std::vector<std::string> seen = read_one_argv_log(log);
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(normal(seen[0]), tree.tooldir + w.tool);
      EXPECT_EQ(seen[1], "--plugin");
      EXPECT_EQ(normal(seen[2]), normal(tree.plugin()));
    }
}

}  // namespace
}  // namespace tov::test
