// Pipelines over the POSIX back end as demanding callers use them: under
// signals that interrupt waits, from several threads at once, and with
// children that must not outlive them. (With standard descriptors closed:
// tests/pex/fd_hygiene_test.cpp, with the other descriptor checks.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pex/pex_backend.h"
#include "pex_test_util.h"

namespace tov {
namespace {

using test::argv_list;
using test::child_args;
using test::describe_fds;
using test::drain_fd;
using test::drain_stream;
using test::make_pipe;
using test::open_fds;
using test::parse_fd_listing;
using test::pipe_ends;
using test::process_gone;
using test::read_fd_listing;
using test::send_signal;
using test::signal_if_running;

[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new test::tmpdir_environment);
[[maybe_unused]] ::testing::Environment* const interruption_env =
    ::testing::AddGlobalTestEnvironment(new test::interruption_environment);

const char* const child_path = TOV_TEST_CHILD_PATH;

// ---------------------------------------------------------------------------
// Interrupted waits: a caller's handler without SA_RESTART, as with a timer.

volatile sig_atomic_t alarms = 0;
void count_alarm(int) {
  alarms = alarms + 1;
}

class interval_timer {
 public:
  interval_timer() {
    struct sigaction action {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
    sigaction(SIGALRM, &action, &previous_);
    struct itimerval every_ms = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
  }
  ~interval_timer() {
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  interval_timer(const interval_timer&) = delete;
  interval_timer& operator=(const interval_timer&) = delete;

 private:
  struct sigaction previous_ {};
};

TEST(PexRobust, WaitsGoOnThroughSignalsThatInterruptThem) {
  TOV_SKIP_UNDER_INTERRUPTION("it runs an interval timer of its own, whose alarms it counts");
  const std::set<int> before = open_fds();
  interval_timer timer;
  alarms = 0;
  argv_list args = child_args({"sleep", "0.2", "exit", "3"}, child_path);
  int status = -1, error = 0;
  EXPECT_EQ(nullptr, pex_one(PEX_FINAL_STAGE, child_path, args.get(), "robust", nullptr, nullptr,
                             &status, &error));
  EXPECT_EQ(3 << 8, status);

  pex_pipeline* p = pex_init(PEX_TIME_STAGES, "robust", nullptr);
  argv_list first = child_args({"sleep", "0.1", "out", "through a file"}, child_path);
  ASSERT_EQ(nullptr, pex_run(p, 0, child_path, first.get(), nullptr, nullptr, &error));
  std::FILE* output = pex_read_output(p, 0);
  ASSERT_NE(nullptr, output) << std::strerror(errno);
  EXPECT_EQ("through a file", drain_stream(output));
  pex_stage_time times[1];
  EXPECT_EQ(1, pex_get_times(p, 1, times));
  pex_free(p);
  EXPECT_GT(alarms, 50) << "the timer did interrupt";
  EXPECT_TRUE(test::no_children_left());
  EXPECT_EQ(describe_fds(before), describe_fds(open_fds()));
}

// ---------------------------------------------------------------------------
// Threads: pipelines in separate threads stay separate. A pipe end that a
// child started by another thread inherited would keep that pipe open for
// as long as the child runs, and its reader would wait for a stranger.

TEST(PexRobust, PipelinesInSeparateThreadsStaySeparate) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  TOV_SKIP_UNDER_INTERRUPTION(
      "the thread sanitizer's vfork is a fork, and eight threads forking under a signal every "
      "millisecond stalled in its runtime past the test's time limit");
#endif
#endif
  test::scratch_dir dir;
  const std::set<int> inheritable = test::inheritable_fds();
  std::atomic<int> problems{0};
  std::vector<std::string> reports(8);
  // Every thread is made before any starts a child: making a thread runs
  // code of the sanitizer runtime that opens inheritable descriptors of its
  // own for a moment.
  std::latch all_made(9);

  std::vector<std::thread> threads;
  // Long-lived children, started again and again, each listing what it got.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      all_made.arrive_and_wait();
      for (int round = 0; round < 4; ++round) {
        const std::string listing =
            dir / ("long-" + std::to_string(t) + "-" + std::to_string(round));
        argv_list args = child_args({"fds", "sleep", "0.3"}, child_path);
        int status = -1, error = 0;
        const char* message = pex_one(PEX_FINAL_STAGE, child_path, args.get(), "robust",
                                      listing.c_str(), nullptr, &status, &error);
        std::set<int> expected = inheritable;
        expected.insert(1);
        const std::set<int> seen = read_fd_listing(listing);
        if (message != nullptr || status != 0 || seen != expected) {
          ++problems;
          reports[static_cast<std::size_t>(t)] +=
              "long-lived child saw " + describe_fds(seen) + "; ";
        }
      }
    });
  }
  // Pipelines whose first stage lists its descriptors into the pipe that
  // the second stage copies to the reader.
  for (int t = 2; t < 8; ++t) {
    threads.emplace_back([&, t] {
      all_made.arrive_and_wait();
      for (int round = 0; round < 25; ++round) {
        pex_pipeline* p = pex_init(PEX_PREFER_PIPES, "robust", nullptr);
        argv_list lister = child_args({"fds"}, child_path);
        argv_list copier = child_args({"cat"}, child_path);
        int error = 0;
        const char* message = pex_run(p, 0, child_path, lister.get(), nullptr, nullptr, &error);
        if (message == nullptr)
          message = pex_run(p, 0, child_path, copier.get(), nullptr, nullptr, &error);
        std::FILE* out = message == nullptr ? pex_read_output(p, 0) : nullptr;
        const std::string text = out != nullptr ? drain_stream(out) : "";
        int statuses[2] = {-1, -1};
        const bool waited = pex_get_status(p, 2, statuses) == 1;
        pex_free(p);
        std::set<int> expected = inheritable;
        expected.insert(1);
        const std::set<int> seen = parse_fd_listing(text);
        if (message != nullptr || !waited || statuses[0] != 0 || statuses[1] != 0 ||
            seen != expected) {
          ++problems;
          reports[static_cast<std::size_t>(t)] += "first stage saw " + describe_fds(seen) + "; ";
        }
      }
    });
  }
  all_made.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  std::string all;
  for (const std::string& r : reports) all += r;
  EXPECT_EQ(0, problems.load()) << all;
  EXPECT_TRUE(test::no_children_left());
}

// ---------------------------------------------------------------------------
// PEX_DIE_WITH_PARENT: a child that must not outlive the process that
// started it.

TEST(PexRobust, ChildWithDieWithParentEndsWithItsParent) {
#if !defined(__linux__)
  GTEST_SKIP() << "the flag acts on Linux only";
#endif
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "with the flag" : "without it");
    pipe_ends report = make_pipe();
    pid_t parent = fork();
    if (parent == 0) {
      close(report.read);
      pex_pipeline* p = pex_init(0, "robust", nullptr);
      argv_list args = child_args({"sleep", "30"}, child_path);
      int error = 0;
      if (pex_run(p, PEX_FINAL_STAGE | (flag ? PEX_DIE_WITH_PARENT : 0), child_path, args.get(),
                  nullptr, nullptr, &error) != nullptr)
        _exit(1);
      pid_t child = -1;
      if (pex_get_pids(p, 1, &child) != 1) _exit(1);
      if (write(report.write, &child, sizeof child) != sizeof child) _exit(1);
      pause();
      _exit(0);
    }
    close(report.write);
    pid_t child = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof child),
              test::again_on_eintr([&] { return read(report.read, &child, sizeof child); }));
    close(report.read);
    ASSERT_GT(child, 0);
    ASSERT_NO_FATAL_FAILURE(send_signal(parent, SIGKILL));
    int status = 0;
    ASSERT_EQ(parent, test::again_on_eintr([&] { return waitpid(parent, &status, 0); }));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!process_gone(child) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(flag, process_gone(child));
    if (!process_gone(child)) signal_if_running(child, SIGKILL);
  }
}

// A caller that asks for PEX_DIE_WITH_PARENT where the kernel refuses prctl
// (a seccomp filter) gets the failure, "prctl" with the refusal's error
// number, and no child: its program never started. Without the flag the same
// program starts.
TEST(PexRobust, DieWithParentRefusedByTheKernelFailsTheStart) {
#if !defined(__linux__)
  GTEST_SKIP() << "the flag acts on Linux only";
#endif
  if (std::string why = test::system_call_refusal_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::scratch_dir dir;
  const std::string marker = dir / "ran";
  std::string seen = test::in_subprocess([&]() -> std::string {
    std::string why = test::refuse_system_call(SYS_prctl, EPERM);
    if (!why.empty()) return why;
    argv_list args = child_args({"touch", marker}, child_path);
    const int fds_before = test::count_open_fds();
    pex_pipeline* p = pex_init(0, "robust", nullptr);
    int error = 0;
    const char* message = pex_run(p, PEX_FINAL_STAGE | PEX_DIE_WITH_PARENT, child_path, args.get(),
                                  nullptr, nullptr, &error);
    pid_t pid = 0;
    const int started = pex_get_pids(p, 1, &pid);
    pex_free(p);
    if (message == nullptr || std::strcmp(message, "prctl") != 0 || error != EPERM)
      return std::string("start: ") + (message != nullptr ? message : "(started)") + ", error " +
             std::to_string(error);
    if (started != 0) return "a stage was counted";
    if (test::exists(marker)) return "the program ran";
    if (test::count_open_fds() != fds_before) return "a descriptor was left";
    if (!test::no_children_left()) return "a child was left";

    int status = -1;
    message = pex_one(PEX_FINAL_STAGE, child_path, args.get(), "robust", nullptr, nullptr, &status,
                      &error);
    if (message != nullptr) return std::string("without the flag: ") + message;
    if (status != 0 || !test::exists(marker)) return "without the flag the program did not run";
    return "";
  });
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace tov
