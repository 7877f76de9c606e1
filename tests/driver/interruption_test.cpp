// Interrupting a wrapper interrupts its tool: the four signals of a build
// step are passed on and end the wrapper by the same signal, a tool never
// outlives a wrapper killed with SIGKILL, a make recipe killed mid-run leaves
// no archive, and a broken pipe ends the wrapper as quietly as the tool.
// Every program runs in a process group of its own, killed at a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "wrapper_tree.h"

namespace tov::test {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the slow tool runs before it writes its "finished" marker.
constexpr int tool_run_ms = 1500;

// The pid the tool wrote, once it has written it; -1 at the deadline.
int wait_for_pid(const std::string& pid_file, double seconds = 10) {
  auto deadline = clock_type::now() + milliseconds(static_cast<long>(seconds * 1000));
  while (clock_type::now() < deadline) {
    std::string text = read_file(pid_file);
    if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
    std::this_thread::sleep_for(milliseconds(2));
  }
  return -1;
}

// True when the process ends within `ms` milliseconds.
bool gone_within(int pid, int ms) {
  auto deadline = clock_type::now() + milliseconds(ms);
  while (!process_gone(pid)) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class InterruptionTest : public wrapper_tree_test {
 protected:
  void SetUp() override {
    tree.add_plugin();
    for (const auto& w : wrappers) tree.add_tool(w.tool);
  }

  // One slow run of a wrapper: where its tool writes its pid and its marker.
  struct slow_run {
    int signal_number;  // 0: left alone
    std::string pid_file, finished;
    std::unique_ptr<group_process> wrapper;
    clock_type::time_point tool_started{};
    int tool_pid = -1;
  };

  // The tool writes its pid, sleeps, and only then writes its marker.
  static std::vector<std::string> slow_actions(const slow_run& s) {
    return {"pid", s.pid_file, "sleep", std::to_string(tool_run_ms / 1000.0), "touch", s.finished};
  }
  std::vector<std::string> slow_env(const slow_run& s, std::vector<std::string> first = {}) {
    std::vector<std::string> actions = slow_actions(s);
    first.insert(first.end(), actions.begin(), actions.end());
    return env("/nonexistent", {}, first);
  }
};

// For each of the four signals, and SIGKILL, sent to the wrapper's pid alone
// (as a build tool may): the tool is gone within a second, the wrapper ends
// by that very signal without a word, and the tool never reaches its end.
// A run left alone shows that the marker does appear when the tool finishes.
TEST_F(InterruptionTest, SignalToTheWrapperEndsTheToolAndTheWrapperBySameSignal) {
  std::vector<slow_run> runs;
  for (int sig : {0, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
    slow_run s;
    s.signal_number = sig;
    s.pid_file = dir / ("pid-" + std::to_string(sig));
    s.finished = dir / ("finished-" + std::to_string(sig));
    runs.push_back(std::move(s));
  }
  // All at once, so that the whole table takes one tool run.
  for (auto& s : runs) {
    s.wrapper = std::make_unique<group_process>(
        std::vector<std::string>{tree.wrapper_path("tov-ar"), "rcs", "lib.a", "a.o"}, slow_env(s));
  }
  for (auto& s : runs) {
    s.tool_pid = wait_for_pid(s.pid_file);
    s.tool_started = clock_type::now();
    ASSERT_GT(s.tool_pid, 0) << "the tool did not start";
  }
  for (auto& s : runs) {
    if (s.signal_number != 0) {
      ASSERT_NO_FATAL_FAILURE(send_signal(s.wrapper->pid(), s.signal_number));
    }
  }
  for (auto& s : runs) {
    SCOPED_TRACE("signal " + std::to_string(s.signal_number));
    if (s.signal_number == 0) continue;
    EXPECT_TRUE(gone_within(s.tool_pid, 1000)) << "the tool outlived the signal";
    run_result r = s.wrapper->wait(5);
    EXPECT_EQ(r.term_signal(), s.signal_number) << "status " << std::hex << r.status;
    EXPECT_EQ(r.err, "");
  }
  // Past the time the tool would have finished, nothing was finished.
  std::this_thread::sleep_until(runs.back().tool_started + milliseconds(tool_run_ms + 500));
  for (auto& s : runs) {
    SCOPED_TRACE("signal " + std::to_string(s.signal_number));
    if (s.signal_number != 0) {
      EXPECT_FALSE(exists(s.finished)) << "the tool ran to its end";
    } else {
      run_result r = s.wrapper->wait(5);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      EXPECT_TRUE(exists(s.finished));
    }
  }
}

// A tool that ignores the first signal keeps running, and the wrapper waits
// for it; a second signal ends the tool, and the wrapper ends by that one.
TEST_F(InterruptionTest, WrapperWaitsForTheToolAndEndsByTheSignalThatEndedIt) {
  slow_run s;
  s.pid_file = dir / "pid";
  s.finished = dir / "finished";
  std::vector<std::string> e = slow_env(s, {"ignore", std::to_string(SIGINT)});
  group_process wrapper({tree.wrapper_path("tov-nm"), "lib.a"}, e);
  int tool = wait_for_pid(s.pid_file);
  ASSERT_GT(tool, 0);
  ASSERT_NO_FATAL_FAILURE(send_signal(wrapper.pid(), SIGINT));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(process_gone(tool)) << "the tool ignores SIGINT";
  EXPECT_FALSE(process_gone(wrapper.pid())) << "the wrapper must wait for its tool";
  ASSERT_NO_FATAL_FAILURE(send_signal(wrapper.pid(), SIGTERM));
  EXPECT_TRUE(gone_within(tool, 1000));
  run_result r = wrapper.wait(5);
  EXPECT_EQ(r.term_signal(), SIGTERM) << "status " << std::hex << r.status;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(s.finished));
}

// A signal the caller set to be ignored (nohup, a script's background job)
// stays ignored: the wrapper does not catch it, and the tool, which inherits
// the disposition, runs to its end.
TEST_F(InterruptionTest, SignalIgnoredByTheCallerStaysIgnoredForWrapperAndTool) {
  std::string bash = system_program("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not installed";
  slow_run s;
  s.pid_file = dir / "pid";
  s.finished = dir / "finished";
  group_process wrapper(
      {bash, "-c", "trap '' HUP; exec \"$0\" \"$@\"", tree.wrapper_path("tov-nm"), "lib.a"},
      slow_env(s));
  int tool = wait_for_pid(s.pid_file);
  ASSERT_GT(tool, 0);
  ASSERT_NO_FATAL_FAILURE(send_signal(wrapper.pid(), SIGHUP));
  run_result r = wrapper.wait(10);
  EXPECT_EQ(r.exit_code(), 0) << "status " << std::hex << r.status << ": " << r.err;
  EXPECT_TRUE(exists(s.finished)) << "the tool did not run to its end";
}

// make runs the recipe `tov-ar rcs libx.a a.o`, in which the tool
// writes the archive only when it finishes. Killing make mid-run, as a user
// does (SIGINT to the whole foreground group) or as a parent build does
// (SIGTERM to make, which passes it on), leaves no archive behind, now or
// later. Left alone, the same recipe makes the archive.
TEST_F(InterruptionTest, MakeKilledMidRecipeLeavesNoArchiveBehind) {
  std::string make = system_program("make");
  if (make.empty()) GTEST_SKIP() << "make is not installed";
  struct {
    const char* what;
    int signal_number;
    bool whole_group;
  } cases[] = {{"left alone", 0, false},
               {"SIGINT to the group", SIGINT, true},
               {"SIGTERM to make", SIGTERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string work = dir / (std::string("make-") + std::to_string(c.signal_number));
    write_file(work + "/a.o", "object\n");
    write_file(work + "/Makefile",
               "libx.a: a.o\n\t" + tree.wrapper_path("tov-ar") + " rcs libx.a a.o\n");
    std::string pid_file = work + "/tool.pid", archive = work + "/libx.a";
    std::vector<std::string> e =
        environment_with({tool_script({"pid", pid_file, "sleep",
                                       std::to_string(tool_run_ms / 1000.0), "touch", archive}),
                          "PATH=/nonexistent"},
                         {"TOV_EXEC_PREFIX", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"});
    group_process run_make({make, "-s"}, e, work);
    int tool_pid = wait_for_pid(pid_file);
    ASSERT_GT(tool_pid, 0) << "the recipe did not start the tool";
    auto started = clock_type::now();
    if (c.signal_number == 0) {
      run_result r = run_make.wait(10);
      EXPECT_EQ(r.exit_code(), 0) << r.err;
      EXPECT_TRUE(exists(archive));
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(
        send_signal(run_make.pid(), c.signal_number,
                    c.whole_group ? signal_target::group : signal_target::process));
    EXPECT_TRUE(gone_within(tool_pid, 1000)) << "the tool outlived make";
    run_result r = run_make.wait(5);
    EXPECT_NE(r.exit_code(), 0) << "make must not report success";
    std::this_thread::sleep_until(started + milliseconds(tool_run_ms + 500));
    EXPECT_FALSE(exists(archive)) << "the archive appeared after make ended";
  }
}

// `tov-nm lib.a | head -1`: the tool dies of the broken pipe, and so does the
// wrapper, quietly: the shell sees 141 as it would from the tool itself.
TEST_F(InterruptionTest, BrokenPipeEndsTheWrapperQuietlyBySigpipe) {
  std::string bash = system_program("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not installed";
  std::string lines;
  while (lines.size() < 100000) lines += "symbol\n";
  std::vector<std::string> argv{bash, "-c",
                                "set -o pipefail; \"$0\" lib.a | head -1; echo \"status $?\"",
                                tree.wrapper_path("tov-nm")};
  for (const std::string& name : {std::string("tov-nm"), std::string("tov-ar")}) {
    argv.back() = tree.wrapper_path(name);
    group_process shell(argv, env("/usr/bin:/bin", {}, {"out", lines}));
    run_result r = shell.wait(10);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "symbol\nstatus 141\n") << name;
    EXPECT_EQ(r.err, "") << name;
  }
}

}  // namespace
}  // namespace tov::test
