// The driver's steps called directly: argument handling, exit-status
// decoding, the lookups, and the run of the tool through a recording table
// of the driver's process calls.
#include "driver/driver.h"

#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOV_TEST_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOV_TEST_LEAK_CHECKS 1
#endif
#endif
#ifdef TOV_TEST_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pex/pex.h"

namespace tov::driver {
namespace {

// An argv that the driver may rearrange, with its strings kept alive.
struct argv_fixture {
  explicit argv_fixture(std::vector<std::string> args) : strings(std::move(args)) {
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  int argc() const { return static_cast<int>(strings.size()); }
  std::vector<std::string> current(int argc) const {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < static_cast<std::size_t>(argc); ++i) v.emplace_back(pointers[i]);
    return v;
  }
};

struct b_case {
  const char* name;
  std::vector<std::string> args;
  int result;
  const char* value;  // null: no option
  std::vector<std::string> remaining;
};

void PrintTo(const b_case& c, std::ostream* os) {
  *os << c.name;
}

class TakeBOption : public ::testing::TestWithParam<b_case> {};

TEST_P(TakeBOption, TakesTheFirstOptionAndItsValue) {
  const b_case& c = GetParam();
  argv_fixture a(c.args);
  int argc = a.argc();
  const char* value = "untouched";
  ASSERT_EQ(take_b_option(&argc, a.pointers.data(), &value), c.result);
  if (c.result == 0) return;
  if (c.value == nullptr) {
    EXPECT_EQ(value, nullptr);
  } else {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.value);
  }
  EXPECT_EQ(a.current(argc), c.remaining);
  EXPECT_EQ(a.pointers[static_cast<std::size_t>(argc)], nullptr)
      << "vector must stay null-terminated";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeBOption,
    ::testing::Values(
        b_case{"none", {"tov-ar", "rcs", "x.a"}, 1, nullptr, {"tov-ar", "rcs", "x.a"}},
        b_case{"no_arguments", {"tov-ar"}, 1, nullptr, {"tov-ar"}},
        b_case{"separate", {"tov-ar", "-B", "/p", "rcs"}, 1, "/p", {"tov-ar", "rcs"}},
        b_case{"joined", {"tov-ar", "-B/opt/plugins", "rcs"}, 1, "/opt/plugins", {"tov-ar", "rcs"}},
        b_case{"after_operands", {"tov-nm", "a.o", "-Bdir"}, 1, "dir", {"tov-nm", "a.o"}},
        b_case{"second_goes_to_tool",
               {"tov-ar", "-Bone", "x", "-Btwo"},
               1,
               "one",
               {"tov-ar", "x", "-Btwo"}},
        b_case{"empty_value", {"tov-ar", "-B", "", "t"}, 1, "", {"tov-ar", "t"}},
        b_case{"value_looks_like_option", {"tov-ar", "-B", "-B", "t"}, 1, "-B", {"tov-ar", "t"}},
        b_case{"last", {"tov-ar", "rcs", "-B"}, 0, nullptr, {}},
        b_case{"only", {"tov-ar", "-B"}, 0, nullptr, {}},
        b_case{"element_zero_ignored", {"-Bself", "x"}, 1, nullptr, {"-Bself", "x"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BOptionPrefix, EndsInExactlyTheSlashesNeeded) {
  struct {
    const char* value;
    const char* prefix;
  } cases[] = {{"dir", "dir/"}, {"dir/", "dir/"}, {"x", "x/"},
               {"/", "/"},      {"", "./"},       {"a//", "a//"}};
  for (const auto& c : cases) {
    const char* prefix = b_option_prefix(c.value);
    EXPECT_STREQ(prefix, c.prefix) << c.value;
    // A new string only where a "/" was added.
    if (prefix != c.value && c.value[0] != '\0') free(const_cast<char*>(prefix));
  }
}

TEST(DashRule, OnlyAKeyWithoutDashOrAtSignChanges) {
  struct {
    std::vector<std::string> args;
    const char* first_after;  // null: no element 1
  } cases[] = {
      {{"tov-ar", "rcs", "l.a"}, "-rcs"},
      {{"tov-ar", "-rcs", "l.a"}, "-rcs"},
      {{"tov-ar", "@rsp"}, "@rsp"},
      {{"tov-ar", "t"}, "-t"},
      {{"tov-ar", ""}, "-"},
      {{"tov-ar"}, nullptr},
  };
  for (auto& c : cases) {
    argv_fixture a(c.args);
    apply_dash_rule(a.argc(), a.pointers.data());
    if (c.first_after == nullptr) {
      EXPECT_EQ(a.pointers[1], nullptr);
    } else {
      EXPECT_STREQ(a.pointers[1], c.first_after);
    }
    for (std::size_t i = 2; i < a.strings.size(); ++i)
      EXPECT_EQ(a.pointers[i], a.strings[i].data());
    if (a.argc() > 1 && a.pointers[1] != a.strings[1].data()) free(a.pointers[1]);
  }
}

TEST(ToolArguments, PluginPairFirstThenEveryArgumentInOrder) {
  argv_fixture a({"tov-nm", "-A", "lib.a", "x y"});
  char** v = make_tool_arguments(a.argc(), a.pointers.data(), "/t/nm", "/p/plugin.so");
  std::vector<std::string> got;
  int i = 0;
  for (; v[i] != nullptr; ++i) got.emplace_back(v[i]);
  EXPECT_EQ(got,
            (std::vector<std::string>{"/t/nm", "--plugin", "/p/plugin.so", "-A", "lib.a", "x y"}));
  EXPECT_EQ(i, a.argc() + 2);
  EXPECT_EQ(v[i + 1], nullptr) << "room for count + 4 entries, zero-filled";
  free(v);

  argv_fixture alone({"tov-nm"});
  v = make_tool_arguments(alone.argc(), alone.pointers.data(), "nm", "p");
  EXPECT_STREQ(v[0], "nm");
  EXPECT_STREQ(v[1], "--plugin");
  EXPECT_STREQ(v[2], "p");
  EXPECT_EQ(v[3], nullptr);
  free(v);
}

struct status_case {
  int status;
  int exit_status;
  std::string message;
};

TEST(ExitStatus, WaitStatusesDecodeAsTheWrapperReportsThem) {
  const std::string sig9 = "/t/ar terminated with signal 9 [" + std::string(strsignal(9)) + "]\n";
  const std::string sig6core =
      "/t/ar terminated with signal 6 [" + std::string(strsignal(6)) + "], core dumped\n";
  const status_case cases[] = {
      {0, 0, ""},
      {0x0300, 3, ""},
      {0xff00, 255, ""},
      {0x0100, 1, ""},
      {9, 1, sig9},
      {0x86, 1, sig6core},
      {0x137f, 1, ""} /* stopped by SIGSTOP */,
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    int got = exit_status_for("/t/ar", c.status);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.exit_status) << std::hex << c.status;
    EXPECT_EQ(err, c.message) << std::hex << c.status;
  }
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(exit_status_for("t", code << 8), code);
  }
}

TEST(WrapperOutcome, PassedSignalsAndBrokenPipesEndTheWrapperBySignal) {
  const int sigpipe_status = SIGPIPE, sigint_status = SIGINT, sigterm_status = SIGTERM;
  const std::string sig9 = "/t/nm terminated with signal 9 [" + std::string(strsignal(9)) + "]\n";
  const std::string sig15 =
      "/t/nm terminated with signal 15 [" + std::string(strsignal(15)) + "]\n";
  struct {
    int status, passed, exit_status, end_signal;
    std::string message;
  } cases[] = {
      {0, 0, 0, 0, ""},
      {0x0300, 0, 3, 0, ""},
      {9, 0, 1, 0, sig9},
      {0x137f, 0, 1, 0, ""},
      // A broken pipe: quiet, and the wrapper goes the same way.
      {sigpipe_status, 0, 1, SIGPIPE, ""},
      // A signal passed on: the wrapper ends by it however the tool ended.
      {sigint_status, SIGINT, 1, SIGINT, ""},
      {0x8200, SIGINT, 1, SIGINT, ""} /* the tool caught it and exited 130 */,
      {0, SIGHUP, 1, SIGHUP, ""},
      {sigpipe_status, SIGTERM, 1, SIGTERM, ""},
      // Another signal that killed the tool is still told.
      {sigterm_status, SIGINT, 1, SIGINT, sig15},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    int end_signal = -1;
    int got = wrapper_outcome("/t/nm", c.status, c.passed, &end_signal);
    std::string err = ::testing::internal::GetCapturedStderr();
    SCOPED_TRACE(::testing::Message()
                 << std::hex << "status " << c.status << " passed " << c.passed);
    EXPECT_EQ(got, c.exit_status);
    EXPECT_EQ(end_signal, c.end_signal);
    EXPECT_EQ(err, c.message);
  }
}

// The driver keeps what it allocates until the process ends, by design; in
// a test that calls it, those blocks are not leaks.
class driver_allocations {
 public:
  driver_allocations() {
#ifdef TOV_TEST_LEAK_CHECKS
    __lsan_disable();
#endif
  }
  ~driver_allocations() {
#ifdef TOV_TEST_LEAK_CHECKS
    __lsan_enable();
#endif
  }
  driver_allocations(const driver_allocations&) = delete;
  driver_allocations& operator=(const driver_allocations&) = delete;
};

// Sets environment variables for one test and restores them afterwards.
class scoped_env {
 public:
  void set(const char* name, const char* value) {
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~scoped_env() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A program file, a different one of the same name, a link to the first, and
// a link that stands for /proc/self/exe.
class LocateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "bin/tov-nm", "#!/bin/sh\n", 0755);
    test::write_file(dir / "other/tov-nm", "#!/bin/sh\n", 0755);
    test::symlink_to(dir / "bin/tov-nm", dir / "links/tov-nm");
    canonical = std::filesystem::canonical(dir / "bin/tov-nm").string();
    // Stands for /proc/self/exe: a link holding the program's absolute path.
    test::symlink_to(canonical, dir / "proc/exe");
  }
  settings s{
      "t",      "1",  "/usr/bin/", "/usr/lib/tov/", "/usr/libexec/tov/", "../../../../", "p.so",
      "tov-nm", "nm", false};
  test::scratch_dir dir;
  std::string canonical;
  scoped_env env;
};

TEST_F(LocateProgram, ElementZeroCountsOnlyWhenItLeadsToTheRunningProgram) {
  driver_allocations kept;
  const std::string running = dir / "proc/exe", no_proc = dir / "no/proc/self/exe";
  struct {
    const char* what;
    std::optional<std::string> argv0;  // nullopt: no element 0
    std::string path_variable;
    std::string running;
    const char* path;  // "@" the canonical program, "" none
    bool self_known;
  } cases[] = {
      {"its own path", dir / "bin/../bin/tov-nm", "/nonexistent", running, "@", true},
      {"a link to it", dir / "links/tov-nm", "/nonexistent", running, "@", true},
      {"bare name along PATH", "tov-nm", dir / "empty:" + dir / "bin", running, "@", true},
      {"bare name of another file", "tov-nm", dir / "other", running, "@", true},
      {"path of another file", dir / "other/tov-nm", "/nonexistent", running, "@", true},
      {"bare name not on PATH", "tov-nm", "/nonexistent", running, "@", true},
      {"empty name", "", dir / "bin", running, "@", true},
      {"no element 0", std::nullopt, dir / "bin", running, "@", true},
      {"no /proc, its own path", dir / "bin/tov-nm", "/nonexistent", no_proc, "@", true},
      {"no /proc, a link to it", dir / "links/tov-nm", "/nonexistent", no_proc, "@", true},
      {"no /proc, bare name along PATH", "tov-nm", dir / "bin", no_proc, "@", true},
      {"no /proc, bare name not on PATH", "tov-nm", "/nonexistent", no_proc, "", false},
      {"no /proc, empty name", "", dir / "bin", no_proc, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.set("PATH", c.path_variable.c_str());
    program_place place =
        locate_program(s, c.argv0 ? c.argv0->c_str() : nullptr, c.running.c_str(), nullptr);
    std::string want = c.path[0] == '@' ? canonical : "";
    EXPECT_EQ(place.path != nullptr ? std::string(place.path) : std::string(), want);
    EXPECT_EQ(place.self_known, c.self_known);
    if (c.self_known) {
      struct stat st;
      ASSERT_EQ(stat(running.c_str(), &st), 0);
      EXPECT_EQ(place.self.st_ino, st.st_ino);
    }
  }
}

TEST_F(LocateProgram, ExecPrefixWinsUnlessEmpty) {
  driver_allocations kept;
  env.set("PATH", "/nonexistent");
  program_place place = locate_program(s, "tov-nm", (dir / "proc/exe").c_str(), "/opt/tc/bin/");
  ASSERT_NE(place.path, nullptr);
  EXPECT_STREQ(place.path, "/opt/tc/bin/tov-nm");
  EXPECT_TRUE(place.self_known);
  place = locate_program(s, "tov-nm", (dir / "proc/exe").c_str(), "");
  ASSERT_NE(place.path, nullptr);
  EXPECT_EQ(std::string(place.path), canonical) << "an empty value counts as unset";
}

// prepare_tool_run over a tree laid out as `s` says, located through
// TOV_EXEC_PREFIX: a wrapper in its configured bin directory uses the
// configured directories as they stand; one moved with its tree uses the
// relocated ones, ".." steps kept.
class PrepareToolRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::canonical(dir.path()).string() + "/tc";
    for (const char* v : {"TOV_EXEC_PREFIX", "TOV_DEBUG", "TOV_WRAPPER_DEPTH"}) env.set(v, nullptr);
    env.set("PATH", "/nonexistent");
    bindir = root + "/usr/bin/";
    libdir = root + "/usr/lib/tov/";
    libexecdir = root + "/usr/libexec/tov/";
    s = settings{
        "t",    "1",      bindir.c_str(), libdir.c_str(), libexecdir.c_str(), "../../../../",
        "p.so", "tov-nm", "nm",           false};
    lay_out(root);
  }
  void TearDown() override { find_file_set_debug(false); }

  static void lay_out(const std::string& at) {
    test::make_dirs(at + "/usr/bin");
    test::make_dirs(at + "/usr/lib/tov/t/1");
    test::write_file(at + "/usr/libexec/tov/t/1/p.so", "");
    test::write_file(at + "/usr/t/bin/nm", "#!/bin/sh\n", 0755);
  }

  test::scratch_dir dir;
  scoped_env env;
  std::string root, bindir, libdir, libexecdir;
  settings s{};
};

TEST_F(PrepareToolRun, UnmovedUsesTheConfiguredDirectoriesAndMovedTheRelocatedOnes) {
  driver_allocations kept;
  std::string moved = std::filesystem::canonical(dir.path()).string() + "/moved";
  lay_out(moved);
  struct {
    const char* what;
    std::string exec_prefix;
    std::string tool, plugin;
  } cases[] = {
      {"unmoved", bindir, libdir + "t/1/../../../../t/bin/nm", libexecdir + "t/1/p.so"},
      {"moved", moved + "/usr/bin/", moved + "/usr/bin/../lib/tov/t/1/../../../../t/bin/nm",
       moved + "/usr/bin/../libexec/tov/t/1/p.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.set("TOV_EXEC_PREFIX", c.exec_prefix.c_str());
    argv_fixture a({"tov-nm", "-A", "lib.a"});
    tool_run run{};
    ASSERT_EQ(prepare_tool_run(s, a.argc(), a.pointers.data(), &run), 0);
    EXPECT_EQ(std::string(run.tool_path), c.tool);
    std::vector<std::string> args;
    for (char** p = run.arguments; *p != nullptr; ++p) args.emplace_back(*p);
    EXPECT_EQ(args, (std::vector<std::string>{c.tool, "--plugin", c.plugin, "-A", "lib.a"}));
  }
}

// The search lists belong to one call: a second call searches exactly what
// the first did, no entry twice.
TEST_F(PrepareToolRun, EachCallSearchesItsOwnLists) {
  driver_allocations kept;
  test::scratch_dir io;
  std::filesystem::remove(libexecdir + "t/1/p.so");
  env.set("TOV_EXEC_PREFIX", bindir.c_str());
  env.set("TOV_DEBUG", "1");
  std::string traces[2];
  for (auto& trace : traces) {
    argv_fixture a({"tov-nm"});
    tool_run run{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(prepare_tool_run(s, a.argc(), a.pointers.data(), &run), 1);
    trace = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(traces[0], traces[1]);
  EXPECT_EQ(traces[0], "Looking for 'p.so'\n  - trying: " + libdir +
                           "t/1/../../../../t/bin/p.so\n" + "  - trying: " + libexecdir +
                           "t/1/p.so\n" + "tov-nm: Cannot find plugin 'p.so'\n");
}

TEST_F(PrepareToolRun, MarkerOfAWrappersToolStopsBeforeAnything) {
  driver_allocations kept;
  env.set("TOV_EXEC_PREFIX", bindir.c_str());
  env.set("TOV_WRAPPER_DEPTH", "1");
  argv_fixture a({"tov-nm", "-B"});
  tool_run run{};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(prepare_tool_run(s, a.argc(), a.pointers.data(), &run), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tov-nm: a wrapper's tool started a wrapper again (TOV_WRAPPER_DEPTH=1)\n");
  EXPECT_EQ(run.tool_path, nullptr);
}

// What a forked child wrote to its report descriptor, and how it ended. A
// child that outlives the deadline is killed: a search that spins, or a run
// that never ends, fails the test within seconds instead of hanging it.
struct forked_result {
  int status = -1;
  std::string report;
  bool timed_out = false;
};

forked_result run_forked(const std::function<int(int report_fd)>& body, double seconds = 10) {
  forked_result result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return result;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char buffer[512];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.report.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

void write_text(int fd, const std::string& text) {
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A wrapper finds itself (the same file as the running program, here this
// test) first in the tool directory and then first on PATH: it must go on
// past each match to the next entry, never search from the match again.
TEST_F(PrepareToolRun, SelfSearchGoesOnPastTheMatchedEntry) {
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::filesystem::remove(root + "/usr/t/bin/nm");
  test::symlink_to(self, root + "/usr/t/bin/nm");
  std::string first = dir / "first", second = dir / "second";
  test::symlink_to(self, first + "/t-nm");
  test::write_file(second + "/t-nm", "#!/bin/sh\n", 0755);
  env.set("TOV_EXEC_PREFIX", bindir.c_str());
  env.set("PATH", (first + ":" + second).c_str());
  forked_result r = run_forked([&](int fd) {
    argv_fixture a({"tov-nm"});
    tool_run run{};
    if (prepare_tool_run(s, a.argc(), a.pointers.data(), &run) != 0) return 1;
    write_text(fd, run.tool_path);
    return 0;
  });
  ASSERT_FALSE(r.timed_out) << "the search went back to an entry that holds the wrapper";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.report, second + "/t-nm");
}

// A plugin or tool candidate that is no regular file once links are followed
// is passed over like a directory: a FIFO would leave the tool blocked in its
// open for ever. Each kind stands in the "-B" directory, ahead of the tree.
TEST_F(PrepareToolRun, CandidatesThatAreNoRegularFilesArePassedOver) {
  driver_allocations kept;
  env.set("TOV_EXEC_PREFIX", bindir.c_str());
  const std::string tool = libdir + "t/1/../../../../t/bin/nm", plugin = libexecdir + "t/1/p.so";
  auto make_socket = [](const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
    chmod(path.c_str(), 0755);
  };
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } kinds[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0755), 0) << path; }},
      {"socket", make_socket},
      {"link to a device", [](const std::string& path) { test::symlink_to("/dev/null", path); }},
      {"link to a FIFO",
       [](const std::string& path) {
         ASSERT_EQ(mkfifo((path + ".fifo").c_str(), 0755), 0);
         test::symlink_to(path + ".fifo", path);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::string b = dir / (std::string("b-") + kind.what);
    test::make_dirs(b);
    kind.make(b + "/p.so");
    kind.make(b + "/nm");
    argv_fixture a({"tov-nm", "-B", b, "x"});
    tool_run run{};
    ASSERT_EQ(prepare_tool_run(s, a.argc(), a.pointers.data(), &run), 0);
    EXPECT_EQ(std::string(run.tool_path), tool);
    std::vector<std::string> args;
    for (char** p = run.arguments; *p != nullptr; ++p) args.emplace_back(*p);
    EXPECT_EQ(args, (std::vector<std::string>{tool, "--plugin", plugin, "x"}));
  }
}

// --- The run of the tool, through recording process calls -------------------
//
// Each case runs a whole wrapper (prepare_tool_run, then run_tool over the
// recording table of process calls) in a forked process W. Its start records
// the stage and forks a stand-in tool T; T sends W the case's signals, waits
// for W to pass the expected ones back (3 s at most), and ends as the case
// says. Every kill W makes is recorded through the link's --wrap=kill, with
// whether it names T, and so is the moment T is reaped.

struct run_case {
  const char* what;
  std::vector<int> ignored;    // set to SIG_IGN by W's caller
  std::vector<int> at_start;   // W receives them while the tool is being started
  std::vector<int> from_tool;  // T sends them to W while it runs
  int tool_status;             // T's wait status: exited(n) or killed(signal)
  int after_reap;              // W receives it once T is reaped (0: none)
  std::vector<int> passed;     // the kills W must send T, in order
  int wrapper_signal;          // the signal W must end by (0: it exits)
  int wrapper_exit;            // else its exit status
};

constexpr int exited(int code) {
  return code << 8;
}
constexpr int killed(int signal_number) {
  return signal_number;
}

// W's state; set in W only (the gtest process leaves recording_process 0).
int report_fd = -1;
pid_t recording_process = 0;
pid_t stand_in_pid = 0;
const run_case* current_case = nullptr;

// Appends `number` in decimal; only async-signal-safe steps (the handler
// calls kill).
char* put_number(char* out, long number) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

}  // namespace
}  // namespace tov::driver

extern "C" int __real_kill(pid_t pid, int signal_number);
extern "C" int __wrap_kill(pid_t pid, int signal_number) {
  using namespace tov::driver;
  if (recording_process != 0 && getpid() == recording_process) {
    char line[64] = "kill ";
    char* out = put_number(line + 5, signal_number);
    const char* whom = pid == stand_in_pid ? " tool\n" : " other\n";
    while (*whom != '\0') *out++ = *whom++;
    ssize_t ignored = write(report_fd, line, static_cast<std::size_t>(out - line));
    (void)ignored;
  }
  return __real_kill(pid, signal_number);
}

namespace tov::driver {
namespace {

constexpr int four_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Starts with the four blocked (see rec_start).
[[noreturn]] void stand_in_tool(const run_case& c, pid_t wrapper) {
  sigset_t four;
  sigemptyset(&four);
  for (int signal_number : four_signals) sigaddset(&four, signal_number);
  // W's handlers came along with the fork; the tool has its own.
  for (int signal_number : four_signals) signal(signal_number, SIG_DFL);
  for (int signal_number : c.from_tool)
    if (getppid() == wrapper) kill(wrapper, signal_number);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (std::size_t received = 0;
       received < c.passed.size() && std::chrono::steady_clock::now() < deadline;) {
    timespec pause{0, 50 * 1000 * 1000};
    if (sigtimedwait(&four, nullptr, &pause) > 0) ++received;
  }
  if (WIFSIGNALED(c.tool_status)) {
    int signal_number = WTERMSIG(c.tool_status);
    signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal_number);
  }
  _exit(WEXITSTATUS(c.tool_status));
}

char disposition(int signal_number) {
  struct sigaction action;
  if (sigaction(signal_number, nullptr, &action) != 0) return '?';
  if (action.sa_handler == SIG_DFL) return 'd';
  return action.sa_handler == SIG_IGN ? 'i' : 'c';
}

// The handle the recording start gives; every other call must get it back.
int recorded_handle = 0;
tool_process* const recorded = reinterpret_cast<tool_process*>(&recorded_handle);

void check_handle(tool_process* process, const char* call) {
  if (process != recorded) write_text(report_fd, std::string(call) + " of another handle\n");
}

tool_process* rec_start(const tool_run& run, const char* program_name, int stage_flags,
                        const char** message, int* error_number) {
  std::ostringstream line;
  line << "start " << run.tool_path << " name " << program_name << " flags " << std::hex
       << stage_flags << std::dec << " markers";
  for (char* const* e = run.environment; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, depth_variable, std::strlen(depth_variable)) == 0) line << " " << *e;
  line << " dispositions ";
  for (int signal_number : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    line << disposition(signal_number);
  line << " arguments";
  for (char* const* a = run.arguments; *a != nullptr; ++a) line << " " << *a;
  line << "\n";
  write_text(report_fd, line.str());

  // T starts with the four blocked, so that none passed on early reaches
  // the handlers it inherits from W.
  sigset_t four, old_mask;
  sigemptyset(&four);
  for (int signal_number : four_signals) sigaddset(&four, signal_number);
  sigprocmask(SIG_BLOCK, &four, &old_mask);
  pid_t wrapper = getpid();
  pid_t pid = fork();
  if (pid == 0) stand_in_tool(*current_case, wrapper);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) {
    *message = "fork";
    *error_number = errno;
    return recorded;
  }
  stand_in_pid = pid;
  for (int signal_number : current_case->at_start) raise(signal_number);
  *message = nullptr;
  return recorded;
}

pid_t rec_pid(tool_process* process) {
  check_handle(process, "pid");
  return stand_in_pid;
}

int rec_wait(tool_process* process, int* status) {
  check_handle(process, "wait");
  pid_t reaped;
  while ((reaped = waitpid(stand_in_pid, status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped < 0) {
    write_text(report_fd, "wait failed\n");
    return 0;
  }
  write_text(report_fd, "reaped\n");
  if (current_case->after_reap != 0) raise(current_case->after_reap);
  return 1;
}

void rec_release(tool_process* process) {
  check_handle(process, "release");
  write_text(report_fd, "released\n");
}

const tool_process_ops recording_ops = {rec_start, rec_pid, rec_wait, rec_release};

void PrintTo(const run_case& c, std::ostream* os) {
  *os << c.what;
}

class RunTool : public PrepareToolRun, public ::testing::WithParamInterface<run_case> {};

TEST_P(RunTool, SignalsArePassedOnAndTheWrapperEndsAsTheToolAndItsCallerSay) {
  const run_case& c = GetParam();
  env.set("TOV_EXEC_PREFIX", bindir.c_str());
  // An empty marker counts as unset; the tool gets the wrapper's in its place.
  env.set(depth_variable, "");
  forked_result r = run_forked([&](int fd) {
    report_fd = fd;
    recording_process = getpid();
    current_case = &c;
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int signal_number : c.ignored) signal(signal_number, SIG_IGN);
    argv_fixture a({"tov-nm", "x"});
    tool_run run{};
    if (int status = prepare_tool_run(s, a.argc(), a.pointers.data(), &run); status != 0)
      return 100 + status;
    return run_tool(run, recording_ops);
  });
  ASSERT_FALSE(r.timed_out) << r.report;

  // The start: the one final stage, started along PATH and bound to die with
  // the wrapper, with the marker as its only entry of that name, SIGCHLD at
  // its default, and caught only the signals the caller did not ignore.
  std::string dispositions = "d";
  for (int signal_number : four_signals) {
    bool ignored = std::find(c.ignored.begin(), c.ignored.end(), signal_number) != c.ignored.end();
    dispositions += ignored ? 'i' : 'c';
  }
  const std::string tool = libdir + "t/1/../../../../t/bin/nm";
  std::ostringstream want;
  want << "start " << tool << " name tov-" << tool << " flags " << std::hex
       << (PEX_FINAL_STAGE | PEX_PATH_SEARCH | PEX_DIE_WITH_PARENT) << std::dec
       << " markers TOV_WRAPPER_DEPTH=1 dispositions " << dispositions << " arguments " << tool
       << " --plugin " << libexecdir << "t/1/p.so x\n";
  for (int signal_number : c.passed) want << "kill " << signal_number << " tool\n";
  want << "reaped\nreleased\n";
  EXPECT_EQ(r.report, want.str());

  if (c.wrapper_signal != 0) {
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.wrapper_signal)
        << "wait status " << std::hex << r.status;
  } else {
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.wrapper_exit)
        << "wait status " << std::hex << r.status;
  }
}

// clang-format off
const run_case run_cases[] = {
    //what                                                      ignored            at_start           from_tool          tool_status      after_reap passed             ends_by  exit
    {"quiet",                                                   {},                {},                {},                exited(3),       0,       {},                0,       3},
    {"passed_on_and_the_tool_dies_by_it",                       {},                {},                {SIGTERM},         killed(SIGTERM), 0,       {SIGTERM},         SIGTERM, 0},
    {"the_tool_catches_it_and_exits",                           {},                {},                {SIGINT},          exited(0),       0,       {SIGINT},          SIGINT,  0},
    {"quit_passed_on",                                          {},                {},                {SIGQUIT},         exited(0),       0,       {SIGQUIT},         SIGQUIT, 0},
    {"two_passed_the_wrapper_ends_by_the_one_that_ended_it",    {},                {},                {SIGINT, SIGTERM}, killed(SIGTERM), 0,       {SIGINT, SIGTERM}, SIGTERM, 0},
    {"two_passed_the_tool_exits_the_wrapper_ends_by_the_first", {},                {},                {SIGHUP, SIGTERM}, exited(0),       0,       {SIGHUP, SIGTERM}, SIGHUP,  0},
    {"signals_of_the_start_are_passed_once_the_pid_is_known",   {},                {SIGHUP, SIGTERM}, {},                exited(0),       0,       {SIGHUP, SIGTERM}, SIGHUP,  0},
    {"ignored_by_the_caller_stays_ignored",                     {SIGINT, SIGCHLD}, {},                {SIGINT},          exited(4),       0,       {},                0,       4},
    {"after_the_reap_recorded_and_sent_to_no_one",              {},                {},                {},                exited(0),       SIGTERM, {},                SIGTERM, 0},
    {"a_signal_not_passed_on_keeps_its_line",                   {},                {},                {},                killed(SIGKILL), 0,       {},                0,       1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, RunTool, ::testing::ValuesIn(run_cases),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// A start that fails is released and neither asked for a pid nor waited
// for; the wrapper says which step failed and exits with 1.
TEST(RunToolStart, AFailedStartIsReleasedAndReportedWithStatusOne) {
  forked_result r = run_forked([](int fd) {
    report_fd = fd;
    static const tool_process_ops failing = {
        [](const tool_run&, const char*, int, const char** message, int* error_number) {
          *message = "execvp";
          *error_number = ENOENT;
          return recorded;
        },
        [](tool_process*) -> pid_t {
          write_text(report_fd, "pid\n");
          return -1;
        },
        [](tool_process*, int*) {
          write_text(report_fd, "wait\n");
          return 0;
        },
        [](tool_process* process) {
          check_handle(process, "release");
          write_text(report_fd, "released\n");
        }};
    if (dup2(fd, 2) < 0) return 120;
    char tool[] = "/t/bin/nm";
    char* arguments[] = {tool, nullptr};
    return run_tool(tool_run{tool, arguments, nullptr}, failing);
  });
  ASSERT_FALSE(r.timed_out) << r.report;
  EXPECT_EQ(r.report, "released\nError running /t/bin/nm: execvp\n");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << "wait status " << r.status;
}

// The wrappers' own table (tool_process_pex) starts the tool for real: on
// the wrapper's own standard input, output and error output, in its working
// directory, and the wrapper exits with the tool's status.
TEST(RunToolOnPex, TheToolGetsTheWrappersStreamsAndDirectory) {
  char* here = getcwd(nullptr, 0);
  ASSERT_NE(here, nullptr);
  const std::string cwd = here;
  std::free(here);
  forked_result r = run_forked([](int fd) {
    int input[2];
    if (pipe(input) != 0 || write(input[1], "input\n", 6) != 6 || close(input[1]) != 0 ||
        dup2(input[0], 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
      return 120;
    char tool[] = TOV_TEST_CHILD_PATH;
    char plugin_option[] = "--plugin", plugin[] = "p.so";
    char* arguments[] = {tool, plugin_option, plugin, nullptr};
    char script[] = "TOV_TEST_CHILD=|cat|err|error\n|cwd|exit|7";
    char* environment[] = {script, nullptr};
    return run_tool(tool_run{tool, arguments, environment});
  });
  ASSERT_FALSE(r.timed_out) << r.report;
  EXPECT_EQ(r.report, "input\nerror\n" + cwd + "\n");
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 7) << "wait status " << r.status;
}

}  // namespace
}  // namespace tov::driver
