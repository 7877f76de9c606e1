// Stage starts over the POSIX back end as demanding callers make them: from a
// thread with a small stack and a huge argument vector, through every way a
// program is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pex/pex.h"
#include "pex/pex_unix.h"
#include "pex_test_util.h"

namespace tov {
namespace {

using test::argv_list;
using test::read_one_argv_log;
using test::scratch_dir;
using test::write_file;

[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new test::tmpdir_environment);

const char* const child_path = TOV_TEST_CHILD_PATH;

// ---------------------------------------------------------------------------
// Small stacks. The caller's thread runs on a stack of its own size, and
// the memory right below that stack is the caller's too (another thread's
// stack, a mapping of its own): a start may use a bounded part of the
// calling thread's stack, never one that grows with the arguments.

constexpr std::size_t small_stack = 256 * 1024;
constexpr std::size_t below_stack = 4 * 1024 * 1024;
constexpr unsigned char fill = 0xa5;

struct small_stack_run {
  int stage_flags;
  const char* program;
  char* const* arguments;
  char* const* environment;
  const char* message = nullptr;
  int error = 0;
  int status = -1;
};

void* start_and_wait(void* data) {
  auto* run = static_cast<small_stack_run*>(data);
  pex_pipeline* pipeline = pex_init(0, "stack-test", nullptr);
  run->message =
      pex_run_in_environment(pipeline, run->stage_flags | PEX_FINAL_STAGE, run->program,
                             run->arguments, run->environment, nullptr, nullptr, &run->error);
  if (run->message == nullptr && !pex_get_status(pipeline, 1, &run->status))
    run->message = "pex_get_status failed";
  pex_free(pipeline);
  return nullptr;
}

// Runs the start on a thread whose stack is `small_stack` bytes, right above
// `below_stack` bytes of the caller's own memory; false when that memory
// was changed.
bool start_on_small_stack(small_stack_run& run) {
  const std::size_t size = below_stack + small_stack;
  void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(region, MAP_FAILED);
  if (region == MAP_FAILED) return false;
  auto* bytes = static_cast<unsigned char*>(region);
  for (std::size_t i = 0; i < below_stack; ++i) bytes[i] = fill;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  EXPECT_EQ(pthread_attr_setstack(&attributes, bytes + below_stack, small_stack), 0);
  pthread_t thread;
  int made = pthread_create(&thread, &attributes, start_and_wait, &run);
  EXPECT_EQ(made, 0);
  if (made == 0) {
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
  }
  pthread_attr_destroy(&attributes);

  std::size_t changed = 0;
  for (std::size_t i = 0; i < below_stack; ++i) changed += bytes[i] != fill ? 1 : 0;
  munmap(region, size);
  EXPECT_EQ(changed, 0u) << "bytes of the caller's memory below the stack were written";
  return changed == 0;
}

TEST(PexStart, HugeArgumentVectorFromASmallStackThroughEveryStartPath) {
  scratch_dir dir;
  // A program found along PATH, and a file of no known format found along
  // PATH (a script without "#!"), which the shell runs with the file as $0
  // and every argument after the first.
  test::copy_file(child_path, dir / "tov-stack-child");
  write_file(dir / "tov-stack-script", "exec '" + std::string(child_path) + "' \"$@\"\n", 0755);
  const std::string log = dir / "argv.log";
  argv_list environment{"PATH=" + dir.path(), "TOV_TEST_CHILD=|log|" + log};

  struct start_path {
    const char* what;
    std::string program;
    int stage_flags;
  };
  const start_path paths[] = {
      {"absolute path", child_path, 0},
      {"PATH search", "tov-stack-child", PEX_PATH_SEARCH},
      {"shell for a file of no known format along PATH", "tov-stack-script", PEX_PATH_SEARCH},
  };
  for (const start_path& path : paths) {
    SCOPED_TRACE(path.what);
    std::vector<std::string> words{path.program};
    for (int i = 1; i <= 100000; ++i) words.push_back("a" + std::to_string(i));
    argv_list arguments{words};
    ::unlink(log.c_str());

    small_stack_run run{path.stage_flags, path.program.c_str(), arguments.get(), environment.get()};
    EXPECT_TRUE(start_on_small_stack(run));
    ASSERT_EQ(run.message, nullptr) << run.message << ": " << run.error;
    EXPECT_EQ(run.status, 0);

    // The shell passes the arguments after the first on to the program the
    // script starts; the others receive the vector as it was given.
    std::vector<std::string> expected = words;
    if (path.program == "tov-stack-script") expected.front() = child_path;
    const std::vector<std::string> received = read_one_argv_log(log);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the program did not receive every argument";
  }
}

// ---------------------------------------------------------------------------
// A start is reported as started only when its child started its program,
// and never waits for a process it did not start.

// How a child's failure reaches the parent in this process, as its first
// start learns it: through shared memory where vfork shares it, else (a
// thread sanitizer makes vfork a fork) through a report pipe.
pex_unix_report_path learned_report_path() {
  static const pex_unix_report_path learned = [] {
    pex_unix_set_report_path(pex_unix_report_path::unknown);
    argv_list args{child_path, "exit", "0"};
    int status = -1, error = 0;
    const char* message = pex_one(PEX_FINAL_STAGE, args.program(), args.get(), "start-test",
                                  nullptr, nullptr, &status, &error);
    EXPECT_EQ(message, nullptr) << message;
    return pex_unix_get_report_path();
  }();
  return learned;
}

// With one descriptor left (enough for a program's loader) no report pipe
// can be made: a start that needs one fails with the pipe's error, and a
// program that cannot be started is never reported as started.
TEST(PexStart, WithOneDescriptorLeftAFailedStartIsNeverReportedAsStarted) {
  const pex_unix_report_path learned = learned_report_path();
  for (pex_unix_report_path path :
       {pex_unix_report_path::unknown, pex_unix_report_path::shared_memory}) {
    if (path == pex_unix_report_path::shared_memory && learned != path) continue;
    SCOPED_TRACE(path == pex_unix_report_path::unknown ? "first start" : "shared memory");
    const std::string outcome = test::in_subprocess([path]() -> std::string {
      struct rlimit limit = {64, 64};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
      int last = -1;
      for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) last = fd;
      close(last);
      std::string seen;
      for (const char* program : {"/nonexistent/tool", child_path}) {
        pex_unix_set_report_path(path);
        argv_list args{program, "exit", "3"};
        int status = -1, error = 0;
        const char* message = pex_one(PEX_FINAL_STAGE | PEX_PATH_SEARCH, args.program(), args.get(),
                                      "start-test", nullptr, nullptr, &status, &error);
        if (message == nullptr)
          seen += "status " + std::to_string(WEXITSTATUS(status)) + "; ";
        else
          seen += std::string(message) + ": " + std::strerror(error) + "; ";
      }
      return seen;
    });
    if (path == pex_unix_report_path::unknown)
      EXPECT_EQ(outcome, "pipe2: Too many open files; pipe2: Too many open files; ");
    else
      EXPECT_EQ(outcome, "execvp: No such file or directory; status 3; ");
  }
}

// Another thread of the caller's forks processes that do not start a
// program (they sleep, holding a copy of every descriptor this process had
// when they were made). A start never waits for them: where vfork shares
// the memory, not even the first start of the process, which makes a
// report pipe but does not read it.
TEST(PexStart, StartsNeverWaitForProcessesAnotherThreadForked) {
  if (learned_report_path() != pex_unix_report_path::shared_memory)
    GTEST_SKIP() << "vfork copies the memory here: a start reads its report pipe to the end, "
                    "which such a process holds";
  std::atomic<bool> stop{false};
  std::vector<pid_t> holders;
  std::thread forker([&] {
    for (int i = 0; i < 150 && !stop.load(); ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        struct timespec nap {
          10, 0
        };
        nanosleep(&nap, nullptr);
        _exit(0);
      }
      if (pid > 0) holders.push_back(pid);
      usleep(2000);
    }
  });

  argv_list args{child_path, "exit", "0"};
  double longest = 0;
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 0) pex_unix_set_report_path(pex_unix_report_path::unknown);
    const auto begin = std::chrono::steady_clock::now();
    int status = -1, error = 0;
    const char* message = pex_one(PEX_FINAL_STAGE, args.program(), args.get(), "start-test",
                                  nullptr, nullptr, &status, &error);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(message, nullptr) << message;
    EXPECT_EQ(status, 0);
    if (took.count() > longest) longest = took.count();
  }
  stop = true;
  forker.join();
  for (pid_t pid : holders) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_LT(longest, 5.0) << "a start waited for a process another thread forked";
  EXPECT_EQ(pex_unix_get_report_path(), pex_unix_report_path::shared_memory);
}

}  // namespace
}  // namespace tov
