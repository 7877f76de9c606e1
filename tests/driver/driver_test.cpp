// The driver's argument handling and exit-status decoding, called directly.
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

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

void PrintTo(const b_case& c, std::ostream* os) { *os << c.name; }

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
  EXPECT_EQ(a.pointers[static_cast<std::size_t>(argc)], nullptr) << "vector must stay null-terminated";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeBOption,
    ::testing::Values(
        b_case{"none", {"tov-ar", "rcs", "x.a"}, 1, nullptr, {"tov-ar", "rcs", "x.a"}},
        b_case{"no_arguments", {"tov-ar"}, 1, nullptr, {"tov-ar"}},
        b_case{"separate", {"tov-ar", "-B", "/p", "rcs"}, 1, "/p", {"tov-ar", "rcs"}},
        b_case{"joined", {"tov-ar", "-B/opt/plugins", "rcs"}, 1, "/opt/plugins", {"tov-ar", "rcs"}},
        b_case{"after_operands", {"tov-nm", "a.o", "-Bdir"}, 1, "dir", {"tov-nm", "a.o"}},
        b_case{"second_goes_to_tool", {"tov-ar", "-Bone", "x", "-Btwo"}, 1, "one", {"tov-ar", "x", "-Btwo"}},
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
  } cases[] = {{"dir", "dir/"}, {"dir/", "dir/"}, {"x", "x/"}, {"/", "/"}, {"", "./"}, {"a//", "a//"}};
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
      {{"tov-ar", "rcs", "l.a"}, "-rcs"},     {{"tov-ar", "-rcs", "l.a"}, "-rcs"},
      {{"tov-ar", "@rsp"}, "@rsp"},           {{"tov-ar", "t"}, "-t"},
      {{"tov-ar", ""}, "-"},                  {{"tov-ar"}, nullptr},
  };
  for (auto& c : cases) {
    argv_fixture a(c.args);
    apply_dash_rule(a.argc(), a.pointers.data());
    if (c.first_after == nullptr) {
      EXPECT_EQ(a.pointers[1], nullptr);
    } else {
      EXPECT_STREQ(a.pointers[1], c.first_after);
    }
    for (std::size_t i = 2; i < a.strings.size(); ++i) EXPECT_EQ(a.pointers[i], a.strings[i].data());
    if (a.argc() > 1 && a.pointers[1] != a.strings[1].data()) free(a.pointers[1]);
  }
}

TEST(ToolArguments, PluginPairFirstThenEveryArgumentInOrder) {
  argv_fixture a({"tov-nm", "-A", "lib.a", "x y"});
  char** v = make_tool_arguments(a.argc(), a.pointers.data(), "/t/nm", "/p/plugin.so");
  std::vector<std::string> got;
  int i = 0;
  for (; v[i] != nullptr; ++i) got.emplace_back(v[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"/t/nm", "--plugin", "/p/plugin.so", "-A", "lib.a", "x y"}));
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
      {0, 0, ""},           {0x0300, 3, ""},     {0xff00, 255, ""},      {0x0100, 1, ""},
      {9, 1, sig9},         {0x86, 1, sig6core}, {0x137f, 1, ""} /* stopped by SIGSTOP */,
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
  const std::string sig15 = "/t/nm terminated with signal 15 [" + std::string(strsignal(15)) + "]\n";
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
    SCOPED_TRACE(::testing::Message() << std::hex << "status " << c.status << " passed " << c.passed);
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
  settings s{"t", "1", "/usr/bin/", "/usr/lib/tov/", "/usr/libexec/tov/", "../../../../",
             "p.so", "tov-nm", "nm", false};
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
    s = settings{"t", "1", bindir.c_str(), libdir.c_str(), libexecdir.c_str(), "../../../../",
                 "p.so", "tov-nm", "nm", false};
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
  EXPECT_EQ(traces[0], "Looking for 'p.so'\n  - trying: " + libdir + "t/1/../../../../t/bin/p.so\n" +
                           "  - trying: " + libexecdir + "t/1/p.so\n" +
                           "tov-nm: Cannot find plugin 'p.so'\n");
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

}  // namespace
}  // namespace tov::driver
