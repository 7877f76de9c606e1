// The C++ face of the process library over real children: the helper child
// and plain host programs (printf, sort, uniq, head, sh), in both joints.
#include "pex/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pex_test_util.h"

extern "C" char** environ;

namespace tov {

// Test names and failure messages say which joint.
static void PrintTo(pipeline::joint how, std::ostream* out) {
  *out << (how == pipeline::joint::pipes ? "pipes" : "temporary_files");
}

namespace {

using test::exists;
using test::no_children_left;
using test::read_file;
using test::write_file;

[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new test::tmpdir_environment);
[[maybe_unused]] ::testing::Environment* const interruption_env =
    ::testing::AddGlobalTestEnvironment(new test::interruption_environment);

const std::string child = TOV_TEST_CHILD_PATH;

// The helper child running a script.
std::vector<std::string> script(std::vector<std::string> words) {
  words.insert(words.begin(), child);
  return words;
}

// The child's own signalling, instead of timing: waits (without reaping)
// until the child `pid` of this process has stopped itself; false if it
// ended instead.
bool until_stopped(int pid) {
  siginfo_t info{};
  if (pid <= 0 || test::again_on_eintr([&] {
                    return waitid(P_PID, static_cast<id_t>(pid), &info,
                                  WSTOPPED | WEXITED | WNOWAIT);
                  }) != 0)
    return false;
  return info.si_code == CLD_STOPPED;
}
// Waits (without reaping) until the child `pid` has ended.
bool until_ended(int pid) {
  siginfo_t info{};
  return pid > 0 && test::again_on_eintr([&] {
                      return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
                    }) == 0;
}
bool resume(int pid) {
  return pid > 0 && ::kill(pid, SIGCONT) == 0;
}

// The state letter and the parent of a process, from /proc/PID/stat.
struct proc_entry {
  char state = '?';
  int parent = -1;
};
proc_entry proc_stat(int pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  proc_entry entry;
  const std::size_t name_end = text.rfind(')');
  if (name_end != std::string::npos)
    std::istringstream(text.substr(name_end + 1)) >> entry.state >> entry.parent;
  return entry;
}

using milliseconds = std::chrono::milliseconds;
milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

class Process : public ::testing::Test {
 public:
  void SetUp() override {
    tmpdir = std::getenv("TMPDIR");
    tmpdir_before = test::list_dir(tmpdir);
    fds_before = test::count_open_fds();
  }
  void TearDown() override {
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(fds_before, test::count_open_fds()) << "a descriptor leaked";
    EXPECT_EQ(tmpdir_before, test::list_dir(tmpdir)) << "a temporary file was left";
  }

  test::scratch_dir dir;
  std::string tmpdir;
  std::vector<std::string> tmpdir_before;
  int fds_before = 0;
};

// ---------------------------------------------------------------------------
// exit_status

TEST(ProcessExitStatus, DecodesRawWaitStatuses) {
  struct {
    int raw;
    bool exited;
    int code;
    bool signaled;
    int signal;
    bool core;
    bool success;
    const char* text;
  } const cases[] = {
      {0x0000, true, 0, false, 0, false, true, "exited with 0"},
      {0x0100, true, 1, false, 0, false, false, "exited with 1"},
      {0x0300, true, 3, false, 0, false, false, "exited with 3"},
      {0xff00, true, 255, false, 0, false, false, "exited with 255"},
      {0x0009, false, -1, true, 9, false, false, "killed by signal 9 (Killed)"},
      {0x000f, false, -1, true, 15, false, false, "killed by signal 15 (Terminated)"},
      {0x008b, false, -1, true, 11, true, false,
       "killed by signal 11 (Segmentation fault), core dumped"},
      {0x137f, false, -1, false, 0, false, false, "stopped by signal 19 (Stopped (signal))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const exit_status s(c.raw);
    EXPECT_EQ(c.raw, s.raw());
    EXPECT_EQ(c.exited, s.exited());
    EXPECT_EQ(c.code, s.code());
    EXPECT_EQ(c.signaled, s.signaled());
    EXPECT_EQ(c.signal, s.signal());
    EXPECT_EQ(c.core, s.core_dumped());
    EXPECT_EQ(c.success, static_cast<bool>(s));
    EXPECT_EQ(c.text, s.to_string());
    std::ostringstream streamed;
    streamed << s;
    EXPECT_EQ(c.text, streamed.str());
    EXPECT_EQ(exit_status(c.raw), s);
    EXPECT_NE(exit_status(c.raw ^ 0x100), s);
  }
}

TEST(ProcessFlags, CombineAndTest) {
  constexpr stage_flags both = stage_flags::final_stage | stage_flags::merge_stderr;
  static_assert(static_cast<int>(both) == (PEX_FINAL_STAGE | PEX_MERGE_STDERR));
  static_assert(has(both, stage_flags::merge_stderr));
  static_assert(!has(both, stage_flags::append_stdout));
  static_assert((both & stage_flags::final_stage) == stage_flags::final_stage);
  pipeline_flags flags = pipeline_flags::none;
  flags |= pipeline_flags::time_stages;
  EXPECT_TRUE(has(flags, pipeline_flags::time_stages));
  EXPECT_FALSE(has(flags, pipeline_flags::keep_temporary_files));
}

// ---------------------------------------------------------------------------
// run

TEST_F(Process, RunReportsHowTheChildEnded) {
  struct {
    std::vector<std::string> argv;
    int raw;
  } const cases[] = {
      {script({"exit", "0"}), 0},
      {script({"exit", "1"}), 0x100},
      {script({"exit", "255"}), 0xff00},
      {script({"raise", "9"}), 9},
      {script({"raise", "15"}), 15},
      {{"sh", "-c", "exit 7"}, 0x700},  // a bare name, found along PATH
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(exit_status(c.raw), run(c.argv));
  }
  EXPECT_EQ("killed by signal 9 (Killed)", run(script({"raise", "9"})).to_string());
}

TEST_F(Process, RunThrowsWhenTheProgramCannotStart) {
  write_file(dir / "not-executable", "#!/bin/sh\n", 0644);
  struct {
    const char* label;
    std::vector<std::string> argv;
    run_options options;
    const char* call;
    int error_number;
  } const cases[] = {
      {"bare name not on PATH", {"tov-no-such-program"}, {}, "execvp", ENOENT},
      {"missing path", {dir / "missing"}, {}, "execvp", ENOENT},
      {"a directory", {dir.path()}, {}, "execvp", EACCES},
      {"no execute bit", {dir / "not-executable"}, {}, "execvp", EACCES},
      {"output file in a missing directory",
       script({"exit", "0"}),
       {.stdout_file = dir / "no/such/out"},
       "open temporary output file",
       ENOENT},
      {"error file that is a directory",
       script({"exit", "0"}),
       {.stderr_file = dir.path()},
       "open error file",
       EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      run(c.argv, c.options);
      ADD_FAILURE() << "no start_error";
    } catch (const start_error& e) {
      EXPECT_EQ(c.argv[0], e.program());
      EXPECT_EQ(c.call, e.call());
      EXPECT_EQ(std::error_code(c.error_number, std::generic_category()), e.code());
      EXPECT_EQ("cannot start \"" + c.argv[0] + "\": " + c.call + ": " +
                    std::generic_category().message(c.error_number),
                e.what());
    }
  }
  // The form users see, and its catch as a std::system_error.
  try {
    run({"nosuch"});
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_STREQ("cannot start \"nosuch\": execvp: No such file or directory", e.what());
    EXPECT_EQ(std::errc::no_such_file_or_directory, e.code());
  }
}

TEST_F(Process, BadArgumentsStartNothing) {
  const std::string out = dir / "out";
  struct {
    const char* label;
    std::vector<std::string> argv;
    run_options options;
  } const cases[] = {
      {"empty argument vector", {}, {.stdout_file = out}},
      {"NUL in an argument", {child, std::string("out\0x", 5)}, {.stdout_file = out}},
      {"NUL in the environment",
       script({"exit", "0"}),
       {.environment = std::vector<std::string>{std::string("A=\0", 3)}, .stdout_file = out}},
      {"NUL in a file name", script({"exit", "0"}), {.stdout_file = out + std::string(1, '\0')}},
      {"error file and merge",
       script({"exit", "0"}),
       {.stdout_file = out, .stderr_file = dir / "err", .merge_stderr = true}},
      {"append without a file", script({"exit", "0"}), {.append_stderr = true}},
      {"NUL in the working directory",
       script({"exit", "0"}),
       {.stdout_file = out, .working_directory = std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW(run(c.argv, c.options), std::invalid_argument);
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(dir / "err"));
  }
  EXPECT_THROW(capture(script({"exit", "0"}), {.stdout_file = out}), std::invalid_argument);
  pipeline p;
  EXPECT_THROW(p.add({}), std::invalid_argument);
  EXPECT_EQ(0u, p.size());
  p.add(script({"out", "still usable"}));  // a refused stage changes nothing
  EXPECT_EQ("still usable", p.read_output());
  EXPECT_EQ(std::vector<exit_status>{exit_status(0)}, p.wait());
}

TEST_F(Process, RunRedirectsToFiles) {
  const std::string out = dir / "out";
  const std::string err = dir / "err";
  struct {
    const char* label;
    const char* old_out;  // null: no file yet
    const char* old_err;
    run_options options;
    const char* want_out;
    const char* want_err;  // null: no file made
  } const cases[] = {
      {"both to files", nullptr, nullptr, {.stdout_file = out, .stderr_file = err}, "O", "E"},
      {"existing files are cut",
       "old out",
       "old err",
       {.stdout_file = out, .stderr_file = err},
       "O",
       "E"},
      {"merged into the output file",
       nullptr,
       nullptr,
       {.stdout_file = out, .merge_stderr = true},
       "OE",
       nullptr},
      {"appended",
       "old ",
       "old ",
       {.stdout_file = out, .stderr_file = err, .append_stdout = true, .append_stderr = true},
       "old O",
       "old E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(out.c_str());
    std::remove(err.c_str());
    if (c.old_out != nullptr) write_file(out, c.old_out);
    if (c.old_err != nullptr) write_file(err, c.old_err);
    EXPECT_EQ(exit_status(0x200), run(script({"out", "O", "err", "E", "exit", "2"}), c.options));
    EXPECT_EQ(c.want_out, read_file(out));
    if (c.want_err != nullptr) {
      EXPECT_EQ(c.want_err, read_file(err));
    } else {
      EXPECT_FALSE(exists(err));
    }
  }
}

TEST_F(Process, EnvironmentIsTheChildsWhole) {
  char** environ_before = environ;
  const std::string home_before = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  const std::vector<std::string> environment{"A=1", "B=two words"};

  const std::string out = dir / "env";
  EXPECT_TRUE(run(script({"env"}), {.environment = environment, .stdout_file = out}));
  EXPECT_EQ("A=1\nB=two words\n", read_file(out));
  EXPECT_EQ("A=1\nB=two words\n", capture(script({"env"}), {.environment = environment}).output);

  pipeline p;
  p.add(script({"env"}), {.environment = environment}).add({"sort", "-r"});
  EXPECT_EQ("B=two words\nA=1\n", p.read_output()) << "only the stage given it sees it";

  EXPECT_EQ(environ_before, environ);
  EXPECT_EQ(home_before, std::getenv("HOME") != nullptr ? std::getenv("HOME") : "");

  // A bare name is looked up along the given environment's PATH.
  ASSERT_EQ(0, mkdir((dir / "bin").c_str(), 0755));
  ASSERT_EQ(0, symlink(child.c_str(), (dir / "bin/my-child").c_str()));
  EXPECT_EQ(exit_status(0x400),
            run({"my-child", "exit", "4"},
                {.environment = std::vector<std::string>{"PATH=" + dir / "bin"}}));
  EXPECT_THROW(run({"my-child", "exit", "4"}), start_error) << "not along the caller's PATH";
}

TEST_F(Process, CaptureReturnsBytesUnchanged) {
  run_result r = capture({"printf", "a\\000b\\r\\n"});
  EXPECT_EQ(std::string("a\0b\r\n", 5), r.output);
  EXPECT_TRUE(r.status);

  r = capture(script({"out", "O", "err", "E", "exit", "3"}), {.merge_stderr = true});
  EXPECT_EQ("OE", r.output);
  EXPECT_EQ(3, r.status.code());

  r = capture(script({"out", "O", "err", "E"}), {.stderr_file = dir / "err"});
  EXPECT_EQ("O", r.output);
  EXPECT_EQ("E", read_file(dir / "err"));

  EXPECT_THROW(capture({"tov-no-such-program"}), start_error);
}

// A failed wait is not a failed start: here the system reaps the child.
TEST_F(Process, FailedWaitThrowsSystemError) {
  sighandler_t previous = ::signal(SIGCHLD, SIG_IGN);
  try {
    run(script({"exit", "0"}));
    ADD_FAILURE() << "no exception";
  } catch (const start_error& e) {
    ADD_FAILURE() << "a start_error: " << e.what();
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::no_child_process, e.code()) << e.what();
  }
  ::signal(SIGCHLD, previous);
}

// ---------------------------------------------------------------------------
// pipelines, in both joints

class Pipelines : public Process, public ::testing::WithParamInterface<pipeline::joint> {};

INSTANTIATE_TEST_SUITE_P(
    Joints, Pipelines, ::testing::Values(pipeline::joint::pipes, pipeline::joint::temporary_files),
    [](const auto& param_info) { return ::testing::PrintToString(param_info.param); });

// 1 MiB of 1,024 lines, 64 each of 16 different ones, in mixed order, and
// what uniq -c makes of them once sorted.
std::vector<std::string> mixed_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 1024; ++i)
    lines.push_back(std::string(1023, static_cast<char>('a' + i * 7 % 16)));
  return lines;
}

void expect_counted(const std::string& output) {
  std::istringstream in(output);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    SCOPED_TRACE(n);
    std::istringstream fields(line);
    int count = 0;
    std::string word;
    fields >> count >> word;
    EXPECT_EQ(64, count);
    EXPECT_EQ(std::string(1023, static_cast<char>('a' + n)), word);
    ++n;
  }
  EXPECT_EQ(16, n);
}

TEST_P(Pipelines, PrintfSortUniqOverAMebibyte) {
  std::vector<std::string> printf_argv{"printf", "%s\\n"};
  for (std::string& line : mixed_lines()) printf_argv.push_back(std::move(line));
  pipeline p(GetParam());
  p.add(printf_argv).add({"sort"}).add({"uniq", "-c"});
  EXPECT_EQ(3u, p.size());
  expect_counted(p.read_output());
  const std::vector<exit_status> statuses = p.wait();
  ASSERT_EQ(3u, statuses.size());
  for (const exit_status& s : statuses) EXPECT_TRUE(s) << s;
  EXPECT_EQ(statuses, p.wait()) << "a second wait gives the same";
}

TEST_P(Pipelines, InputOfAMebibyteFeedsTheFirstStage) {
  std::string data;
  for (const std::string& line : mixed_lines()) data += line + "\n";
  ASSERT_EQ(1u << 20, data.size());
  pipeline p(GetParam());
  p.input(data).add({"sort"}).add({"uniq", "-c"});
  expect_counted(p.read_output());
  for (const exit_status& s : p.wait()) EXPECT_TRUE(s) << s;

  // Bytes, NUL included, reach the stage as they are.
  const std::string bytes("x\0y\r\n\xff", 6);
  pipeline q(GetParam());
  EXPECT_EQ(bytes, q.input(bytes).add(script({"cat"})).read_output());
}

// The first stage reads the very file that input() wrote, not whatever
// holds its name by the time the stage starts.
TEST_P(Pipelines, InputIsReadFromTheFileItWasWrittenTo) {
  pipeline p(GetParam());
  p.input("genuine");
  std::vector<std::string> made;
  for (const std::string& name : test::list_dir(tmpdir))
    if (std::find(tmpdir_before.begin(), tmpdir_before.end(), name) == tmpdir_before.end())
      made.push_back(name);
  ASSERT_EQ(1u, made.size()) << "input() made one file";
  write_file(dir / "swap", "INJECTED");
  ASSERT_EQ(0, std::rename((dir / "swap").c_str(), (tmpdir + "/" + made[0]).c_str()));
  EXPECT_EQ("genuine", p.add(script({"cat"})).read_output());
}

TEST_P(Pipelines, FinalStageWritesAFile) {
  const std::string out = dir / "sorted";
  pipeline p(GetParam());
  p.add({"printf", "b\\na\\n"}).add({"sort"}, {.stdout_file = out});
  EXPECT_THROW(p.read_output(), std::logic_error) << "the output went to the file";
  EXPECT_EQ(2u, p.wait().size());
  EXPECT_EQ("a\nb\n", read_file(out));

  pipeline q(GetParam());
  q.add(script({"out", "O", "err", "E"}), {.flags = stage_flags::merge_stderr})
      .add(script({"cat", "err", "!"}),
           {.flags = stage_flags::append_stdout | stage_flags::append_stderr,
            .stdout_file = out,
            .stderr_file = dir / "err"});
  q.wait();
  EXPECT_EQ("a\nb\nOE", read_file(out));
  EXPECT_EQ("!", read_file(dir / "err"));
}

// Output that nobody reads is read and dropped by wait(), so that the last
// stage does not block on a full pipe, and ends normally.
TEST_P(Pipelines, WaitWithoutReadingTheOutput) {
  pipeline p(GetParam());
  p.add({"head", "-c", "1048576", "/dev/zero"}).add(script({"cat"}));
  const std::vector<exit_status> statuses = p.wait();
  ASSERT_EQ(2u, statuses.size());
  EXPECT_TRUE(statuses[0]) << statuses[0];
  EXPECT_TRUE(statuses[1]) << statuses[1];
}

// A drain interrupted by a signal whose handler does not restart reads goes
// on: with a 1 ms timer of such a handler, a stage that writes far more than
// a pipe holds, in bursts (each pause lets the drain block, and the timer
// interrupt it), ends normally and wait() returns. A watchdog kills the
// stage after 30 s, so a drain that gave up shows as a long wait.
TEST_F(Process, WaitDrainsThroughInterruptedReads) {
  pipeline p;
  p.add({"sh", "-c",
         "i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero; sleep 0.01; i=$((i+1)); done"});
  const int stage = p.pids()[0];
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  // The watchdog thread is made with SIGALRM blocked, so the timer
  // interrupts this thread alone.
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> held(lock);
    if (!done_signal.wait_for(held, std::chrono::seconds(30), [&] { return done; }))
      ::kill(stage, SIGKILL);
  });
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  const itimerval every_ms{{0, 1000}, {0, 1000}};
  const itimerval off{};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &every_ms, nullptr));
  const auto start = std::chrono::steady_clock::now();
  std::vector<exit_status> statuses;
  EXPECT_NO_THROW(statuses = p.wait());
  const milliseconds took = since(start);
  setitimer(ITIMER_REAL, &off, nullptr);
  {
    std::lock_guard<std::mutex> held(lock);
    done = true;
  }
  done_signal.notify_one();
  watchdog.join();
  sigaction(SIGALRM, &previous, nullptr);
  ASSERT_EQ(1u, statuses.size());
  EXPECT_TRUE(statuses[0]) << statuses[0];
  EXPECT_LT(took, milliseconds(25000));
}

// Once every stage has ended, wait() stops draining: a grandchild that keeps
// the pipe open does not hold it.
TEST_F(Process, WaitDoesNotWaitForAGrandchildHoldingThePipe) {
  const std::string pid_file = dir / "grandchild";
  pipeline p;
  p.add({"sh", "-c", "sleep 30 & echo $! > " + pid_file + "; echo started"});
  const auto start = std::chrono::steady_clock::now();
  const std::vector<exit_status> statuses = p.wait();
  const milliseconds took = since(start);
  const int grandchild = std::atoi(read_file(pid_file).c_str());
  if (grandchild > 1) ::kill(grandchild, SIGKILL);
  ASSERT_EQ(1u, statuses.size());
  EXPECT_TRUE(statuses[0]) << statuses[0];
  EXPECT_LT(took, milliseconds(15000));
}

TEST_P(Pipelines, DestroyedWithARunningStageLeavesNoChild) {
  const bool pipes = GetParam() == pipeline::joint::pipes;
  struct {
    const char* label;
    bool pipes_only;  // in temporary_files mode a stage starts once the one before has ended
    std::vector<std::vector<std::string>> stages;
    bool read_first;
  } const cases[] = {
      {"one stage", false, {script({"sleep", "100"})}, false},
      {"the last of two", false, {script({"out", "x"}), script({"cat", "sleep", "100"})}, false},
      {"the first of two", true, {script({"sleep", "100", "out", "x"}), script({"cat"})}, false},
      {"after its output ended", true, {{"sh", "-c", "echo x; exec >&-; exec sleep 100"}}, true},
  };
  for (const auto& c : cases) {
    if (c.pipes_only && !pipes) continue;
    SCOPED_TRACE(c.label);
    const auto start = std::chrono::steady_clock::now();
    {
      pipeline p(GetParam());
      for (const auto& stage : c.stages) p.add(stage);
      if (c.read_first) {
        EXPECT_EQ("x\n", p.read_output());
      }
    }
    EXPECT_TRUE(no_children_left());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50))
        << "the stage was waited for, not ended";
  }
}

// The common end of a pipeline: its output read to the end, then dropped
// unwaited while the last stage may be anywhere in its exit, also just
// between release's first look and its signals. Release reaps it wherever
// that is; the loop gives many moments a chance.
TEST_P(Pipelines, DestroyedAsItsLastStageEndsLeavesNoChild) {
  for (int i = 0; i < 200; ++i) {
    {
      pipeline p(GetParam());
      p.add(script({"out", "x"}));
      ASSERT_EQ("x", p.read_output());
    }
    ASSERT_TRUE(no_children_left()) << "after " << i << " pipelines";
  }
}

TEST_P(Pipelines, StartErrorStopsThePipelineButNotItsStages) {
  pipeline p(GetParam());
  p.add(script({"out", "x"}));
  try {
    p.add({"tov-no-such-program"});
    ADD_FAILURE() << "no start_error";
  } catch (const start_error& e) {
    EXPECT_EQ("tov-no-such-program", e.program());
    EXPECT_EQ(std::errc::no_such_file_or_directory, e.code());
  }
  EXPECT_THROW(p.add(script({"cat"})), std::logic_error);
  EXPECT_THROW(p.read_output(), std::logic_error);
  EXPECT_EQ(1u, p.size());
  const std::vector<exit_status> statuses = p.wait();
  ASSERT_EQ(1u, statuses.size());
}

TEST_P(Pipelines, TimesOfEachStage) {
  pipeline p(GetParam(), pipeline_flags::time_stages);
  p.add(script({"spin", "300"})).add(script({"cat"}));
  const std::vector<stage_time> times = p.times();
  ASSERT_EQ(2u, times.size());
  EXPECT_GE(times[0].user + times[0].system, std::chrono::milliseconds(150));
  EXPECT_EQ(2u, p.wait().size());

  pipeline untimed(GetParam());
  untimed.add(script({"exit", "0"}));
  EXPECT_THROW(untimed.times(), std::logic_error);
}

TEST_F(Process, TemporaryFilesAreKeptOnlyWhenAsked) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    {
      pipeline p(pipeline::joint::temporary_files,
                 keep ? pipeline_flags::keep_temporary_files : pipeline_flags::none);
      p.add(script({"out", "between"})).add(script({"cat"}));
      EXPECT_EQ("between", p.read_output());
    }
    std::vector<std::string> left;
    for (const std::string& name : test::list_dir(tmpdir))
      if (std::find(tmpdir_before.begin(), tmpdir_before.end(), name) == tmpdir_before.end())
        left.push_back(name);
    EXPECT_EQ(keep ? 2u : 0u, left.size());
    for (const std::string& name : left) {
      EXPECT_EQ("between", read_file(tmpdir + "/" + name));
      std::remove((tmpdir + "/" + name).c_str());
    }
  }
}

TEST_P(Pipelines, CallsOutOfOrder) {
  using step = std::function<void(pipeline&)>;
  struct {
    const char* label;
    std::vector<step> before;
    step wrong;
  } const cases[] = {
      {"output of no stage", {}, [](pipeline& p) { p.read_output(); }},
      {"output read twice",
       {[](pipeline& p) {
          p.add(script({"out", "x"}));
        },
        [](pipeline& p) { p.read_output(); }},
       [](pipeline& p) { p.read_output(); }},
      {"a stage after the final one",
       {[](pipeline& p) {
         p.add(script({"exit", "0"}), {.flags = stage_flags::final_stage});
       }},
       [](pipeline& p) {
         p.add(script({"exit", "0"}));
       }},
      {"a stage after the output was read",
       {[](pipeline& p) {
          p.add(script({"out", "x"}));
        },
        [](pipeline& p) { p.read_output(); }},
       [](pipeline& p) { p.add(script({"cat"})); }},
      {"a stage after wait",
       {[](pipeline& p) {
          p.add(script({"out", "x"}));
        },
        [](pipeline& p) { p.wait(); }},
       [](pipeline& p) { p.add(script({"cat"})); }},
      {"input after a stage",
       {[](pipeline& p) {
         p.add(script({"out", "x"}));
       }},
       [](pipeline& p) { p.input("late"); }},
      {"input twice",
       {[](pipeline& p) { p.input("once"); }},
       [](pipeline& p) { p.input("twice"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pipeline p(GetParam());
    for (const step& s : c.before) s(p);
    EXPECT_THROW(c.wrong(p), std::logic_error);
  }
}

TEST_P(Pipelines, MovesKeepTheStagesWithTheObject) {
  pipeline first(GetParam());
  first.input("b\na\n").add({"sort"});
  pipeline second(std::move(first));
  EXPECT_EQ(0u, first.size());  // NOLINT(bugprone-use-after-move): a moved-from pipeline refuses
  EXPECT_THROW(first.add({"sort"}), std::logic_error);
  EXPECT_THROW(first.wait(), std::logic_error);
  second.add({"uniq"});
  EXPECT_EQ("a\nb\n", second.read_output());

  // Assigning over a pipeline ends and reaps its running stage at once.
  pipeline running(GetParam());
  running.add(script({"sleep", "100"}));
  const auto start = std::chrono::steady_clock::now();
  running = std::move(second);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ(2u, running.wait().size());
  EXPECT_TRUE(no_children_left());

  pipeline& same = running;
  running = std::move(same);
  EXPECT_EQ(2u, running.wait().size());

  std::vector<pipeline> many;
  for (int i = 0; i < 5; ++i) many.emplace_back(GetParam()).add(script({"out", std::to_string(i)}));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(std::to_string(i), many[static_cast<std::size_t>(i)].read_output());
}

// ---------------------------------------------------------------------------
// a handle on running stages

// The ids are those of the stages' own processes, children of this one, in
// order, and stay what they were after the wait.
TEST_P(Pipelines, PidsAreTheStagesOwn) {
  // In temporary_files mode a stage starts only once the one before has
  // ended, so one stopped stage is all there can be.
  const std::size_t stages = GetParam() == pipeline::joint::pipes ? 3 : 1;
  pipeline p(GetParam());
  for (std::size_t i = 0; i < stages; ++i)
    p.add(script({"pid", dir / std::to_string(i), "stop", "cat"}));
  const std::vector<int> pids = p.pids();
  ASSERT_EQ(stages, pids.size());
  for (std::size_t i = 0; i < stages; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(until_stopped(pids[i]));
    EXPECT_EQ(std::to_string(pids[i]) + "\n", read_file(dir / std::to_string(i)));
    const proc_entry entry = proc_stat(pids[i]);
    EXPECT_EQ('T', entry.state);
    EXPECT_EQ(getpid(), entry.parent);
  }
  p.terminate();
  for (const exit_status& s : p.wait()) EXPECT_EQ(SIGTERM, s.signal()) << s;
  EXPECT_EQ(pids, p.pids());
  EXPECT_TRUE(pipeline().pids().empty());
}

// terminate() ends a running stage and a stopped one (SIGCONT lets it see
// the SIGTERM); a stage that ignores SIGTERM goes on until kill().
TEST_P(Pipelines, TerminateAndKill) {
  struct {
    const char* label;
    std::vector<std::string> stage;
    bool stops;    // wait until it has stopped itself
    int ended_by;  // the signal that ends it after terminate(); 0: none does
  } const cases[] = {
      {"running", script({"sleep", "100"}), false, SIGTERM},
      {"stopped", script({"stop", "sleep", "100"}), true, SIGTERM},
      {"ignoring SIGTERM, stopped", script({"ignore", "15", "stop", "sleep", "100"}), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pipeline p(GetParam());
    p.add(c.stage);
    if (c.stops) {
      ASSERT_TRUE(until_stopped(p.pids()[0]));
    }
    p.terminate();
    if (c.ended_by == 0) {
      EXPECT_FALSE(p.wait_for(milliseconds(20)));
      EXPECT_NE('T', proc_stat(p.pids()[0]).state) << "SIGCONT came with the SIGTERM";
      p.kill();
    }
    // A bounded wait: a stage that was not ended fails the case, not the run.
    const std::optional<std::vector<exit_status>> ended = p.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "still running";
    const std::vector<exit_status>& statuses = *ended;
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ(c.ended_by != 0 ? c.ended_by : SIGKILL, statuses[0].signal()) << statuses[0];
    // Nothing left to signal: both are no-ops.
    p.terminate();
    p.kill();
    EXPECT_EQ(statuses, p.wait());
  }
}

// Once try_wait() has given every stage's status, no stage may follow:
// those statuses would leave it out.
TEST_P(Pipelines, NoStageAfterTryWaitGaveTheStatuses) {
  pipeline p(GetParam());
  p.add(script({"exit", "0"}));
  ASSERT_TRUE(until_ended(p.pids()[0]));
  ASSERT_TRUE(p.try_wait().has_value());
  EXPECT_THROW(p.add(script({"exit", "0"})), std::logic_error);
}

// wait_for's limit is one deadline for every stage together, not a limit
// for each: four running stages and a limit of one second give up after
// about a second, not four.
TEST_F(Process, WaitForHasOneDeadlineForEveryStage) {
  pipeline p(pipeline::joint::pipes);
  p.set_stop_grace(milliseconds(0));
  for (int i = 0; i < 4; ++i) p.add(script({"sleep", "30"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_for(milliseconds(1000)));
  EXPECT_LT(since(start), milliseconds(3000)) << "each stage was given the whole limit";
}

// A limit above 2^32 milliseconds is a long one, not what is left of it in
// 32 bits (here 1 ms).
TEST_F(Process, WaitForWithALimitAboveThirtyTwoBitsWaits) {
  pipeline p(pipeline::joint::pipes);
  p.add(script({"sleep", "0.3", "exit", "3"}));
  EXPECT_EQ(std::vector<exit_status>{exit_status(3 << 8)},
            p.wait_for(milliseconds((std::int64_t{1} << 32) + 1)));
}

TEST_P(Pipelines, TryWaitAndWaitFor) {
  // One stage, stopped: nothing yet, however often asked.
  pipeline p(GetParam());
  p.add(script({"stop", "exit", "3"}));
  const int pid = p.pids()[0];
  ASSERT_TRUE(until_stopped(pid));
  EXPECT_FALSE(p.try_wait());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_for(milliseconds(50)));
  EXPECT_GE(since(start), milliseconds(50)) << "returned before its time-out";
  EXPECT_FALSE(p.try_wait()) << "the stage goes on after a time-out";
  // Once it has ended (seen without reaping it), try_wait gives its status.
  ASSERT_TRUE(resume(pid));
  ASSERT_TRUE(until_ended(pid));
  const std::vector<exit_status> ended{exit_status(0x300)};
  EXPECT_EQ(ended, p.try_wait());
  EXPECT_EQ(ended, p.try_wait());
  EXPECT_EQ(ended, p.wait_for(milliseconds(-1)));
  EXPECT_EQ(ended, p.wait());
  EXPECT_THROW(p.add(script({"exit", "0"})), std::logic_error);

  // wait_for times out, then, the stage resumed, waits as long as it takes.
  pipeline q(GetParam());
  q.add(script({"stop", "exit", "4"}));
  ASSERT_TRUE(until_stopped(q.pids()[0]));
  EXPECT_FALSE(q.wait_for(milliseconds(20)));
  ASSERT_TRUE(resume(q.pids()[0]));
  EXPECT_EQ(std::vector<exit_status>{exit_status(0x400)}, q.wait_for(std::chrono::minutes(1)));

  // Every stage counts, and the output waits to be read.
  if (GetParam() == pipeline::joint::pipes) {
    pipeline r(GetParam());
    r.add(script({"out", "x"})).add(script({"stop", "cat"}));
    ASSERT_TRUE(until_stopped(r.pids()[1]));
    ASSERT_TRUE(until_ended(r.pids()[0]));
    EXPECT_FALSE(r.try_wait()) << "the first stage alone has ended";
    ASSERT_TRUE(resume(r.pids()[1]));
    EXPECT_EQ((std::vector<exit_status>{exit_status(0), exit_status(0)}),
              r.wait_for(milliseconds(-1)));
    EXPECT_EQ("x", r.read_output());
  }
}

// Release ends what still runs within the stop grace: SIGTERM and SIGCONT,
// then SIGKILL for a stage that is still there after the grace, then reaps.
TEST_F(Process, ReleaseEndsEveryStageWithinTheGrace) {
  // Longer than the default, so that a grace not passed on shows.
  const milliseconds grace(1500);
  const milliseconds margin(10000);  // far below the stages' own 100 seconds
  struct {
    const char* label;
    std::optional<milliseconds> grace;  // unset: the default
    std::vector<std::string> stage;
    bool stops;    // wait until it has stopped itself
    bool resumed;  // and then let it go on (it ignores SIGTERM by then)
    bool needs_kill;
  } const cases[] = {
      {"running", grace, script({"sleep", "100"}), false, false, false},
      {"stopped", grace, script({"stop", "sleep", "100"}), true, false, false},
      {"ignoring SIGTERM", grace, script({"ignore", "15", "stop", "sleep", "100"}), true, true,
       true},
      {"stopped, ignoring SIGTERM", grace, script({"ignore", "15", "stop", "sleep", "100"}), true,
       false, true},
      {"ignoring SIGTERM, the default grace", std::nullopt,
       script({"ignore", "15", "stop", "sleep", "100"}), true, true, true},
      {"ignoring SIGTERM, no grace", milliseconds(0),
       script({"ignore", "15", "stop", "sleep", "100"}), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const milliseconds limit = c.grace.value_or(pipeline::default_stop_grace);
    std::chrono::steady_clock::time_point start;
    {
      pipeline p;
      if (c.grace) p.set_stop_grace(*c.grace);
      p.add(c.stage);
      const int pid = p.pids()[0];
      if (c.stops) {
        ASSERT_TRUE(until_stopped(pid));
      }
      if (c.resumed) {
        ASSERT_TRUE(resume(pid));
      }
      start = std::chrono::steady_clock::now();
    }
    const milliseconds took = since(start);
    EXPECT_TRUE(no_children_left());
    if (c.needs_kill) {
      EXPECT_GE(took, limit) << "killed before the grace was over";
      EXPECT_LT(took, limit + margin);
    } else {
      EXPECT_LT(took, c.grace.value_or(grace) + margin);
      if (limit > milliseconds(0)) {
        EXPECT_LT(took, limit) << "SIGTERM alone should have done";
      } else
        EXPECT_LT(took, pipeline::default_stop_grace) << "SIGKILL should have come at once";
    }
  }
  pipeline p;
  EXPECT_THROW(p.set_stop_grace(milliseconds(-1)), std::invalid_argument);
}

TEST_F(Process, WorkingDirectory) {
  const std::string sub = dir / "sub";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  ASSERT_EQ(0, symlink(child.c_str(), (sub + "/my-child").c_str()));
  char* here_c = getcwd(nullptr, 0);
  ASSERT_NE(nullptr, here_c);
  const std::string here = here_c;
  std::free(here_c);
  char* sub_real_c = realpath(sub.c_str(), nullptr);
  ASSERT_NE(nullptr, sub_real_c);
  const std::string sub_real = sub_real_c;
  std::free(sub_real_c);

  // The program starts there; a relative program path is taken from there.
  EXPECT_EQ(sub_real + "\n", capture(script({"cwd"}), {.working_directory = sub}).output);
  EXPECT_EQ(sub_real + "\n", capture({"./my-child", "cwd"}, {.working_directory = sub}).output);
  EXPECT_EQ(here + "\n", capture(script({"cwd"})).output) << "empty: the caller's";
  const output_result o = output({"./my-child", "cwd", "err", "E"}, {.working_directory = sub});
  EXPECT_EQ(sub_real + "\n", o.out);
  EXPECT_EQ("E", o.err);
  EXPECT_TRUE(run({"./my-child", "exit", "0"}, {.working_directory = sub}));
  pipeline p;
  p.add(script({"cwd"}), {.working_directory = sub}).add(script({"cat", "cwd"}));
  EXPECT_EQ(sub_real + "\n" + here + "\n", p.read_output()) << "only the stage given it";

  // A directory that cannot be entered is a start_error naming both.
  write_file(dir / "a-file", "");
  struct {
    const char* label;
    std::string directory;
    int error_number;
  } const cases[] = {
      {"missing", dir / "missing", ENOENT},
      {"a file", dir / "a-file", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string what = "cannot start \"" + child + "\": chdir \"" + c.directory +
                             "\": " + std::generic_category().message(c.error_number);
    try {
      run(script({"exit", "0"}), {.working_directory = c.directory});
      ADD_FAILURE() << "no start_error";
    } catch (const start_error& e) {
      EXPECT_EQ("chdir", e.call());
      EXPECT_EQ(c.directory, e.path());
      EXPECT_EQ(std::error_code(c.error_number, std::generic_category()), e.code());
      EXPECT_EQ(what, e.what());
    }
    pipeline q;
    q.add(script({"out", "x"}));
    try {
      q.add(script({"cat"}), {.working_directory = c.directory});
      ADD_FAILURE() << "no start_error";
    } catch (const start_error& e) {
      EXPECT_EQ(what, e.what());
    }
    EXPECT_THROW(q.add(script({"cat"})), std::logic_error);
    EXPECT_EQ(1u, q.wait().size());
  }
}

// ---------------------------------------------------------------------------
// output(): standard output and error output apart

// What the child's `interleave N` writes on one stream.
std::string interleaved(std::size_t size, char first_letter) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(first_letter + static_cast<char>(i / 5000 % 26));
  return bytes;
}

// The calling thread's signal mask and whether SIGPIPE is pending.
std::pair<std::vector<int>, bool> signal_state() {
  sigset_t mask;
  sigset_t pending;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigpending(&pending);
  std::vector<int> blocked;
  for (int number = 1; number < NSIG; ++number)
    if (sigismember(&mask, number) == 1) blocked.push_back(number);
  return {blocked, sigismember(&pending, SIGPIPE) == 1};
}

TEST_F(Process, OutputKeepsTheStreamsApart) {
  constexpr std::size_t ten_mib = 10u << 20;
  std::string input_bytes = interleaved(ten_mib, '0');
  input_bytes[7] = '\0';
  struct {
    const char* label;
    std::vector<std::string> argv;
    run_options options;
    std::string out;
    std::string err;
    int code;
  } const cases[] = {
      {"10 MiB on each stream, interleaved",
       script({"interleave", std::to_string(ten_mib)}),
       {},
       interleaved(ten_mib, 'a'),
       interleaved(ten_mib, 'A'),
       0},
      {"10 MiB of input copied while it is written, then both streams",
       script({"cat", "interleave", "1048576", "exit", "5"}),
       {.input = input_bytes},
       input_bytes + interleaved(1u << 20, 'a'),
       interleaved(1u << 20, 'A'),
       5},
      {"input the program never reads",
       script({"out", "O", "exit", "0"}),
       {.input = input_bytes},
       "O",
       "",
       0},
      {"empty input: end of file at once",
       script({"cat", "out", "end"}),
       {.input = ""},
       "end",
       "",
       0},
      {"merged",
       script({"out", "O", "err", "E", "exit", "3"}),
       {.merge_stderr = true},
       "OE",
       "",
       3},
      {"error output to a file",
       script({"out", "O", "err", "E"}),
       {.stderr_file = dir / "err"},
       "O",
       "",
       0},
  };
  const auto signals_before = signal_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const output_result r = output(c.argv, c.options);
    EXPECT_EQ(c.code, r.status.code()) << r.status;
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes of output, " << c.out.size()
                                << " expected";
    EXPECT_TRUE(r.err == c.err) << r.err.size() << " bytes of error output, " << c.err.size()
                                << " expected";
    EXPECT_EQ(signals_before, signal_state()) << "SIGPIPE left blocked or pending";
  }
  EXPECT_EQ("E", read_file(dir / "err"));

  // The input goes to run() and capture() alike.
  EXPECT_EQ(input_bytes, capture(script({"cat"}), {.input = input_bytes}).output);
  EXPECT_EQ(exit_status(0x200),
            run(script({"cat", "exit", "2"}), {.stdout_file = dir / "out", .input = "abc"}));
  EXPECT_EQ("abc", read_file(dir / "out"));

  EXPECT_THROW(output({"tov-no-such-program"}), start_error);
  EXPECT_THROW(output(script({"exit", "0"}), {.stdout_file = dir / "out2"}), std::invalid_argument);
  EXPECT_FALSE(exists(dir / "out2"));
}

}  // namespace
}  // namespace tov
