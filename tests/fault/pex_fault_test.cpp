// Every failure of the POSIX back end, provoked through link-time wrappers of
// the system calls it makes, and followed up to the messages of a stage start
// and of the one-shot run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fault_shim.h"
#include "fd_util.h"
#include "pex/pex.h"
#include "pex/pex_backend.h"
#include "pex/pex_unix.h"
#include "process_util.h"
#include "test_util.h"

namespace {

using namespace tov::test;
using fault::side;

[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new tmpdir_environment);

const std::string helper = TOV_TEST_CHILD_PATH;
constexpr const char* program_name = "fault-test";

// ThreadSanitizer starts the children of vfork with fork: what the shim
// counts in a child then stays in the child's copy, and only the parent's
// counts can be checked; and the parent no longer waits for the child's exec
// or exit before it goes on. The faults themselves still reach the child.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOV_TEST_VFORK_IS_FORK 1
#endif
#endif
#ifdef TOV_TEST_VFORK_IS_FORK
constexpr bool real_vfork = false;
#else
constexpr bool real_vfork = true;
#endif

// How a child's failure reaches the parent when a test does not choose: the
// memory the vfork child shares with it, where vfork is a real one.
constexpr tov::pex_unix_report_path natural_path =
    real_vfork ? tov::pex_unix_report_path::shared_memory : tov::pex_unix_report_path::pipe;

// The report paths a test can take here: the pipe everywhere, the shared
// memory where vfork shares it.
std::vector<tov::pex_unix_report_path> report_paths() {
  if (!real_vfork) return {tov::pex_unix_report_path::pipe};
  return {tov::pex_unix_report_path::shared_memory, tov::pex_unix_report_path::pipe};
}

const char* path_name(tov::pex_unix_report_path path) {
  return path == tov::pex_unix_report_path::pipe ? "report pipe" : "shared memory";
}

// Every test starts with no rule armed and the natural report path, and ends
// with no rule armed, no child left behind and exactly the descriptors it
// began with.
class BackendFault : public ::testing::Test {
 protected:
  void SetUp() override {
    fault::reset();
    tov::pex_unix_set_report_path(natural_path);
    fds_before_ = open_fds();
  }
  void TearDown() override {
    fault::reset();
    EXPECT_TRUE(no_children_left());
    reap_all_children();
    EXPECT_EQ(describe_fds(open_fds()), describe_fds(fds_before_)) << "descriptors leaked";
  }

  // How many descriptors more than at the start this process holds.
  int extra_fds() const {
    return static_cast<int>(open_fds().size()) - static_cast<int>(fds_before_.size());
  }

  scratch_dir dir;

 private:
  std::set<int> fds_before_;
};

// Descriptors for a stage none of whose standard streams stays as it is.
struct stage_fds {
  int in, out, err, close_fd;
  void close_all() const {
    for (int fd : {in, out, err, close_fd})
      if (fd >= 0) close(fd);
  }
};

stage_fds open_stage_fds(const scratch_dir& dir) {
  write_file(dir / "in", "input\n");
  stage_fds fds;
  fds.in = open((dir / "in").c_str(), O_RDONLY);
  fds.out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fds.err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  fds.close_fd = open("/dev/null", O_RDONLY);
  return fds;
}

pid_t exec_child(tov::pex_pipeline* pipeline, int flags, const argv_list& argv, int in, int out,
                 int err, int close_fd, const char** message, int* error) {
  // The fault rules reach the calls of children held by pid; see
  // allow_process_fds.
  int process_fd = -1;
  pid_t pid =
      tov::pex_unix_exec_child(pipeline, flags, argv.program(), argv.get(), nullptr, nullptr, in,
                               out, err, close_fd, &process_fd, message, error);
  EXPECT_EQ(process_fd, -1);
  return pid;
}

// ---------------------------------------------------------------------------
// Failures in the child, carried back through the memory it shares with the
// parent, or through the report pipe.

enum class program { child, missing };

struct child_fault {
  const char* what;
  fault::call kind;  // call_count: nothing injected
  fault::rule how;
  int stage_flags;
  program which;
  const char* message;
  int error;
  // The child's calls up to and including the failing one. With all four
  // descriptors given, its closes run: in_fd, out_fd, err_fd, close_fd.
  int dup2_calls;
  int close_calls;
  int exec_calls;
};

// clang-format off
const child_fault child_faults[] = {
    {"dup2 onto 0", fault::call_dup2, {.errors = {EBADF}, .fd = 0, .where = side::child},
     0, program::child, "dup2", EBADF, 1, 0, 0},
    {"dup2 onto 1", fault::call_dup2, {.errors = {EMFILE}, .fd = 1, .where = side::child},
     0, program::child, "dup2", EMFILE, 2, 1, 0},
    {"dup2 onto 2", fault::call_dup2, {.errors = {EINTR}, .fd = 2, .where = side::child},
     0, program::child, "dup2", EINTR, 3, 2, 0},
    {"close of in_fd", fault::call_close, {.errors = {EIO}, .where = side::child},
     0, program::child, "close", EIO, 1, 1, 0},
    {"close of out_fd", fault::call_close, {.errors = {ENOSPC}, .where = side::child, .skip = 1},
     0, program::child, "close", ENOSPC, 2, 2, 0},
    {"close of err_fd", fault::call_close, {.errors = {EDQUOT}, .where = side::child, .skip = 2},
     0, program::child, "close", EDQUOT, 3, 3, 0},
    {"close of close_fd", fault::call_close, {.errors = {EBADF}, .where = side::child, .skip = 3},
     0, program::child, "close", EBADF, 3, 4, 0},
    {"merging dup2 onto 2", fault::call_dup2,
     {.errors = {ENFILE}, .fd = 2, .where = side::child, .skip = 1},
     tov::PEX_MERGE_STDERR, program::child, "dup2", ENFILE, 4, 4, 0},
    {"execv", fault::call_execve, {.errors = {E2BIG}, .where = side::child},
     0, program::child, "execv", E2BIG, 3, 4, 1},
    {"execvp", fault::call_execve, {.errors = {ETXTBSY}, .where = side::child},
     tov::PEX_PATH_SEARCH, program::child, "execvp", ETXTBSY, 3, 4, 1},
    {"execv of a missing program", fault::call_count, {},
     0, program::missing, "execv", ENOENT, 3, 4, 1},
    {"execvp of a missing program", fault::call_count, {},
     tov::PEX_PATH_SEARCH, program::missing, "execvp", ENOENT, 3, 4, 1},
};
// clang-format on

argv_list program_for(const child_fault& c, const scratch_dir& dir) {
  if (c.which == program::missing) return argv_list{dir / "missing"};
  return argv_list{helper, "cat", "err", "noise"};
}

void check_child_calls(const child_fault& c) {
  if (!real_vfork) return;
  EXPECT_EQ(fault::calls(fault::call_dup2, side::child), c.dup2_calls);
  EXPECT_EQ(fault::calls(fault::call_close, side::child), c.close_calls);
  EXPECT_EQ(fault::calls(fault::call_execve), c.exec_calls);
  // Through the pipe, one write of the record; through the shared memory,
  // none. Not a word on the child's standard error either way.
  const bool piped = tov::pex_unix_get_report_path() == tov::pex_unix_report_path::pipe;
  EXPECT_EQ(fault::calls(fault::call_write, side::child), piped ? 1 : 0);
}

TEST_F(BackendFault, ChildFailureComesBackAndLeavesTheDescriptorsOpen) {
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  for (tov::pex_unix_report_path path : report_paths())
    for (const child_fault& c : child_faults) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(path_name(path));
      tov::pex_unix_set_report_path(path);
      stage_fds fds = open_stage_fds(dir);
      argv_list argv = program_for(c, dir);
      fault::clear_counts();
      if (c.kind != fault::call_count) fault::arm(c.kind, c.how);
      const char* message = nullptr;
      int error = 0;
      pid_t pid = exec_child(pipeline, c.stage_flags, argv, fds.in, fds.out, fds.err, fds.close_fd,
                             &message, &error);
      fault::disarm();

      EXPECT_EQ(pid, -1);
      EXPECT_STREQ(message, c.message);
      EXPECT_EQ(error, c.error);
      check_child_calls(c);
      EXPECT_EQ(read_file(dir / "err"), "");
      // After a failed start the caller still owns every descriptor it gave,
      // and the report pipe is gone.
      for (int fd : {fds.in, fds.out, fds.err, fds.close_fd}) EXPECT_TRUE(fd_is_open(fd)) << fd;
      EXPECT_EQ(extra_fds(), 4);
      fds.close_all();
    }
  tov::pex_free(pipeline);
}

TEST_F(BackendFault, ChildFailureFailsTheStageStartWhichClosesWhatItOpened) {
  for (tov::pex_unix_report_path path : report_paths())
    for (const child_fault& c : child_faults) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(path_name(path));
      tov::pex_unix_set_report_path(path);
      // Pipe mode with an input pipe and an error file: in_fd, out_fd, err_fd
      // and close_fd are all real descriptors.
      tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
      std::FILE* input = tov::pex_input_pipe(pipeline, 0);
      ASSERT_NE(input, nullptr);
      argv_list argv = program_for(c, dir);
      fault::clear_counts();
      if (c.kind != fault::call_count) fault::arm(c.kind, c.how);
      int error = 0;
      const char* message = tov::pex_run(pipeline, c.stage_flags, argv.program(), argv.get(),
                                         nullptr, (dir / "err").c_str(), &error);
      fault::disarm();

      EXPECT_STREQ(message, c.message);
      EXPECT_EQ(error, c.error);
      check_child_calls(c);
      EXPECT_EQ(pipeline->stage_count, 0);
      // Left: the caller's input stream and the read end of the stage's output
      // pipe, which stays the next input; in_fd, out_fd and err_fd are closed.
      EXPECT_EQ(extra_fds(), 2);
      tov::pex_free(pipeline);
      std::fclose(input);
      EXPECT_EQ(extra_fds(), 0);
    }
}

TEST_F(BackendFault, OneShotRunReturnsTheChildsFailureAndLeavesTheStatusAlone) {
  struct {
    const char* what;
    fault::call kind;
    fault::rule how;
    int flags;
    bool missing;
    const char* message;
    int error;
  } cases[] = {
      {"missing, path search", fault::call_count, {}, tov::PEX_PATH_SEARCH, true, "execvp", ENOENT},
      {"missing, no search", fault::call_count, {}, 0, true, "execv", ENOENT},
      {"dup2 onto the output file",
       fault::call_dup2,
       {.errors = {EMFILE}, .fd = 1, .where = side::child},
       tov::PEX_PATH_SEARCH,
       false,
       "dup2",
       EMFILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    argv_list argv = c.missing ? argv_list{dir / "missing"} : argv_list{helper, "out", "x"};
    if (c.kind != fault::call_count) fault::arm(c.kind, c.how);
    int status = 0x5a5a;
    int error = 0;
    const char* message =
        tov::pex_one(tov::PEX_FINAL_STAGE | c.flags, argv.program(), argv.get(), program_name,
                     (dir / "out").c_str(), (dir / "err").c_str(), &status, &error);
    fault::disarm();
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(status, 0x5a5a);
    EXPECT_EQ(read_file(dir / "err"), "");
    EXPECT_EQ(extra_fds(), 0);
  }
}

// ---------------------------------------------------------------------------
// The parent's closes of in_fd, out_fd and err_fd once the child has started.
// The program runs by then, so the stage is started whatever a close
// returns; a failed close has released its number all the same.

struct parent_close {
  const char* what;
  int skip;  // after the report pipe's two ends, where there is one
};

const parent_close parent_closes[] = {
    {"in_fd", 0},
    {"out_fd", 1},
    {"err_fd", 2},
};

// The parent's closes of the report pipe before those of the stage's
// descriptors: none without a pipe.
int report_pipe_closes() {
  return tov::pex_unix_get_report_path() == tov::pex_unix_report_path::pipe ? 2 : 0;
}

TEST_F(BackendFault, ParentCloseFailureAfterTheStartStillStartsTheStage) {
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  for (tov::pex_unix_report_path path : report_paths())
    for (const parent_close& c : parent_closes) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(path_name(path));
      tov::pex_unix_set_report_path(path);
      stage_fds fds = open_stage_fds(dir);
      close(fds.close_fd);
      argv_list argv{helper, "cat"};
      fault::clear_counts();
      fault::arm(fault::call_close, {.errors = {EIO},
                                     .where = side::parent,
                                     .skip = report_pipe_closes() + c.skip,
                                     .times = 1});
      const char* message = nullptr;
      int error = 0;
      pid_t pid = exec_child(pipeline, 0, argv, fds.in, fds.out, fds.err, -1, &message, &error);
      fault::disarm();

      ASSERT_GT(pid, 0) << message;
      EXPECT_EQ(fault::failures(fault::call_close), 1);
      // Every given descriptor is closed once, the failing one included.
      EXPECT_EQ(fault::calls(fault::call_close, side::parent), report_pipe_closes() + 3);
      for (int fd : {fds.in, fds.out, fds.err}) EXPECT_FALSE(fd_is_open(fd)) << fd;
      int status = 0;
      EXPECT_EQ(tov::pex_unix_wait(pipeline, pid, -1, &status, nullptr, -1, &message, &error), 1);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(read_file(dir / "out"), "input\n");
    }
  tov::pex_free(pipeline);
}

TEST_F(BackendFault, ParentCloseFailureLeavesTheStageCountedAndNothingClosedTwice) {
  for (tov::pex_unix_report_path path : report_paths())
    for (const parent_close& c : parent_closes) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(path_name(path));
      tov::pex_unix_set_report_path(path);
      tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
      std::FILE* input = tov::pex_input_pipe(pipeline, 0);
      ASSERT_NE(input, nullptr);
      std::fputs("piped\n", input);
      std::fclose(input);
      argv_list argv{helper, "cat"};
      fault::clear_counts();
      fault::arm(fault::call_close, {.errors = {EINTR},
                                     .where = side::parent,
                                     .skip = report_pipe_closes() + c.skip,
                                     .times = 1});
      int error = 0;
      const char* message = tov::pex_run(pipeline, 0, argv.program(), argv.get(), nullptr,
                                         (dir / "err").c_str(), &error);
      fault::disarm();
      EXPECT_EQ(message, nullptr) << message;
      EXPECT_EQ(pipeline->stage_count, 1);
      // Report pipe (2, where there is one), in_fd, out_fd, err_fd: no second
      // close of any.
      EXPECT_EQ(fault::calls(fault::call_close, side::parent), report_pipe_closes() + 3);
      // Left: the read end of the stage's output pipe, the next input.
      EXPECT_EQ(extra_fds(), 1);
      std::FILE* output = tov::pex_read_output(pipeline, 0);
      ASSERT_NE(output, nullptr);
      char line[16] = {};
      EXPECT_NE(std::fgets(line, sizeof line, output), nullptr);
      EXPECT_STREQ(line, "piped\n");
      int status = -1;
      EXPECT_EQ(tov::pex_get_status(pipeline, 1, &status), 1);
      EXPECT_EQ(status, 0);
      tov::pex_free(pipeline);
    }
}

// ---------------------------------------------------------------------------
// vfork: four attempts, with sleeps of 1, 2 and 4 seconds between them and
// none after the last.

TEST_F(BackendFault, VforkFailingEveryTimeGivesUpAfterFourAttemptsAndSevenSeconds) {
  struct {
    const char* what;
    fault::rule how;
    int error;
  } cases[] = {
      {"always EAGAIN", {.errors = {EAGAIN}}, EAGAIN},
      {"last attempt's errno wins", {.errors = {EAGAIN, EAGAIN, EAGAIN, ENOMEM}}, ENOMEM},
  };
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stage_fds fds = open_stage_fds(dir);
    argv_list argv{helper};
    fault::clear_counts();
    fault::arm(fault::call_vfork, c.how);
    const char* message = nullptr;
    int error = 0;
    pid_t pid =
        exec_child(pipeline, 0, argv, fds.in, fds.out, fds.err, fds.close_fd, &message, &error);
    fault::disarm();

    EXPECT_EQ(pid, -1);
    EXPECT_STREQ(message, "vfork");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(fault::calls(fault::call_vfork), 4);
    ASSERT_EQ(fault::sleep_count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fault::sleep_argument(i), 1u << i);
    // Both ends of the report pipe closed; the caller's descriptors kept.
    EXPECT_EQ(extra_fds(), 4);
    fds.close_all();
  }
  tov::pex_free(pipeline);
}

TEST_F(BackendFault, VforkSucceedingOnTheLastAttemptStartsTheChild) {
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  argv_list argv{helper, "exit", "7"};
  fault::arm(fault::call_vfork, {.errors = {EAGAIN}, .times = 3});
  const char* message = nullptr;
  int error = 0;
  pid_t pid = exec_child(pipeline, 0, argv, 0, 1, 2, -1, &message, &error);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(fault::calls(fault::call_vfork), 4);
  ASSERT_EQ(fault::sleep_count(), 3);
  EXPECT_EQ(fault::sleep_argument(2), 4u);
  fault::disarm();
  int status = 0;
  EXPECT_EQ(tov::pex_unix_wait(pipeline, pid, -1, &status, nullptr, -1, &message, &error), 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  tov::pex_free(pipeline);
}

TEST_F(BackendFault, VforkFailureFailsTheStageStartAndTheOneShotRun) {
  argv_list argv{helper};
  {
    tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
    fault::arm(fault::call_vfork, {.errors = {EAGAIN}});
    int error = 0;
    const char* message = tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(),
                                       (dir / "out").c_str(), (dir / "err").c_str(), &error);
    fault::disarm();
    EXPECT_STREQ(message, "vfork");
    EXPECT_EQ(error, EAGAIN);
    EXPECT_EQ(pipeline->stage_count, 0);
    EXPECT_EQ(extra_fds(), 0);  // output and error files closed again
    tov::pex_free(pipeline);
  }
  fault::clear_counts();
  fault::arm(fault::call_vfork, {.errors = {ENOMEM}});
  int status = 0x5a5a;
  int error = 0;
  const char* message = tov::pex_one(tov::PEX_FINAL_STAGE | tov::PEX_PATH_SEARCH, argv.program(),
                                     argv.get(), program_name, nullptr, nullptr, &status, &error);
  EXPECT_EQ(fault::sleep_count(), 3);
  fault::disarm();
  EXPECT_STREQ(message, "vfork");
  EXPECT_EQ(error, ENOMEM);
  EXPECT_EQ(status, 0x5a5a);
}

// ---------------------------------------------------------------------------
// wait: waitpid without times, wait4 with them.

TEST_F(BackendFault, WaitUsesWaitpidWithoutTimesAndWait4WithThem) {
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "with times" : "without times");
    argv_list argv{helper, "exit", "3"};
    const char* message = nullptr;
    int error = 0;
    pid_t pid = exec_child(pipeline, 0, argv, 0, 1, 2, -1, &message, &error);
    ASSERT_GT(pid, 0);
    const fault::call used = timed ? fault::call_wait4 : fault::call_waitpid;
    const fault::call unused = timed ? fault::call_waitpid : fault::call_wait4;

    fault::clear_counts();
    fault::arm(used, {.errors = {ECHILD}, .times = 1});
    tov::pex_stage_time times{};
    int status = 0x5a5a;
    EXPECT_EQ(tov::pex_unix_wait(pipeline, pid, -1, &status, timed ? &times : nullptr, -1, &message,
                                 &error),
              -1);
    EXPECT_STREQ(message, "wait");
    EXPECT_EQ(error, ECHILD);
    // The failed wait reaped nothing: the next one gets the child.
    EXPECT_EQ(tov::pex_unix_wait(pipeline, pid, -1, &status, timed ? &times : nullptr, -1, &message,
                                 &error),
              1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(fault::calls(used), 2);
    EXPECT_EQ(fault::calls(unused), 0);
    EXPECT_EQ(fault::kill_count(), 0);
    fault::disarm();
  }
  tov::pex_free(pipeline);
}

// Without a process descriptor a child is signalled by pid, and only while
// the system reports it as a running child of ours.
TEST_F(BackendFault, SignalByPidReachesOnlyARunningChildOfOurs) {
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  argv_list argv{helper, "sleep", "60"};
  const char* message = nullptr;
  int error = 0;
  pid_t pid = exec_child(pipeline, 0, argv, 0, 1, 2, -1, &message, &error);
  ASSERT_GT(pid, 0);
  fault::clear_counts();
  EXPECT_EQ(tov::pex_unix_signal(pipeline, pid, -1, SIGTERM), 1);
  ASSERT_EQ(fault::kill_count(), 1);
  EXPECT_EQ(fault::kill_pid(0), pid);
  EXPECT_EQ(fault::kill_signal(0), SIGTERM);
  int status = 0;
  EXPECT_EQ(tov::pex_unix_wait(pipeline, pid, -1, &status, nullptr, -1, &message, &error), 1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // Reaped now: no signal goes to the pid, nor to 0 or -1.
  for (pid_t target : {pid, pid_t{0}, pid_t{-1}})
    EXPECT_EQ(tov::pex_unix_signal(pipeline, target, -1, SIGTERM), 0) << target;
  EXPECT_EQ(fault::kill_count(), 1);
  tov::pex_free(pipeline);
}

TEST_F(BackendFault, InterruptedWaitsAreMadeAgain) {
  for (fault::call kind : {fault::call_waitpid, fault::call_wait4}) {
    SCOPED_TRACE(kind == fault::call_wait4 ? "wait4" : "waitpid");
    tov::pex_pipeline* pipeline =
        tov::pex_init(kind == fault::call_wait4 ? tov::PEX_TIME_STAGES : 0, program_name, nullptr);
    argv_list argv{helper, "exit", "4"};
    int error = 0;
    ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(), nullptr,
                           nullptr, &error),
              nullptr);
    fault::clear_counts();
    fault::arm(kind, {.errors = {EINTR}, .times = 3});
    int status = 0x5a5a;
    EXPECT_EQ(tov::pex_get_status(pipeline, 1, &status), 1);
    EXPECT_EQ(status, 4 << 8);
    EXPECT_EQ(fault::calls(kind), 4);
    fault::disarm();
    tov::pex_free(pipeline);
  }
}

TEST_F(BackendFault, OneShotRunWhoseWaitFailsReportsPexGetStatusFailedAndReleaseReapsTheChild) {
  argv_list argv{helper, "exit", "4"};
  fault::arm(fault::call_waitpid, {.errors = {ECHILD}, .where = side::parent, .times = 1});
  int status = 0x5a5a;
  int error = 777;
  const char* message = tov::pex_one(tov::PEX_FINAL_STAGE, argv.program(), argv.get(), program_name,
                                     nullptr, nullptr, &status, &error);
  // The stage stayed unwaited, so release waited for it once more (the
  // fixture checks that no child is left).
  EXPECT_EQ(fault::calls(fault::call_waitpid), 2);
  fault::disarm();
  EXPECT_STREQ(message, "pex_get_status failed");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(status, 0x5a5a);
}

TEST_F(BackendFault, FailedTimedWaitMakesTheGettersReturnZeroAndLeaveTheArray) {
  for (bool times : {false, true}) {
    SCOPED_TRACE(times ? "pex_get_times" : "pex_get_status");
    tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_TIME_STAGES, program_name, nullptr);
    argv_list argv{helper, "exit", "1"};
    int error = 0;
    ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(), nullptr,
                           nullptr, &error),
              nullptr);
    fault::clear_counts();
    fault::arm(fault::call_wait4, {.errors = {ECHILD}, .times = 2});
    int statuses[2] = {0x5a5a, 0x5a5a};
    tov::pex_stage_time stage_times[1] = {{7, 7, 7, 7}};
    for (int call = 0; call < 2; ++call) {
      if (times) {
        EXPECT_EQ(tov::pex_get_times(pipeline, 1, stage_times), 0);
        EXPECT_EQ(stage_times[0].user_sec, 7u);
        EXPECT_EQ(stage_times[0].system_usec, 7u);
      } else {
        EXPECT_EQ(tov::pex_get_status(pipeline, 2, statuses), 0);
        EXPECT_EQ(statuses[0], 0x5a5a);
        EXPECT_EQ(statuses[1], 0x5a5a);
      }
      EXPECT_EQ(pipeline->waited_count, 0) << "a failed wait leaves its stage unwaited";
    }
    // The third wait succeeds: now the getters copy what it stored.
    if (times) {
      EXPECT_EQ(tov::pex_get_times(pipeline, 1, stage_times), 1);
      EXPECT_LT(stage_times[0].user_usec, 1000000u);
    } else {
      EXPECT_EQ(tov::pex_get_status(pipeline, 2, statuses), 1);
      EXPECT_EQ(statuses[0], 1 << 8);
      EXPECT_EQ(statuses[1], 0);
    }
    EXPECT_EQ(fault::calls(fault::call_wait4), 3);
    EXPECT_EQ(fault::calls(fault::call_waitpid), 0);
    tov::pex_free(pipeline);
    fault::disarm();
  }
}

TEST_F(BackendFault, ReleaseReapsAStageWhoseWaitFailedAndGoesOnToTheEnd) {
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  argv_list argv{helper, "sleep", "60"};
  int error = 0;
  ASSERT_EQ(tov::pex_run(pipeline, 0, argv.program(), argv.get(), nullptr, nullptr, &error),
            nullptr);
  ASSERT_EQ(pipeline->temp_count, 1);
  const std::string temp = pipeline->temp_names[0];
  EXPECT_TRUE(std::filesystem::exists(temp));
  // A wait that fails outright: release still asks the running child to
  // end, tries to wait, gives it up without killing a process that has
  // ended, and deletes the temporary file. Its last, non-blocking wait
  // fails as the first did.
  fault::arm(fault::call_waitpid, {.errors = {ECHILD, ECHILD}});
  tov::pex_free(pipeline);
  EXPECT_EQ(fault::calls(fault::call_waitpid), 2);
  EXPECT_EQ(fault::kill_count(), 2);
  EXPECT_EQ(fault::kill_signal(0), SIGTERM);
  EXPECT_EQ(fault::kill_signal(1), SIGCONT);
  fault::disarm();
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(reap_all_children(), 1);
}

TEST_F(BackendFault, FailedWaitBeforeReadingATemporaryFileFailsTheNextStageStartAndReadOutput) {
  argv_list first{helper, "out", "data"};
  argv_list second{helper, "cat"};
  for (bool read_output : {false, true}) {
    SCOPED_TRACE(read_output ? "pex_read_output" : "stage start");
    tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
    int error = 0;
    ASSERT_EQ(tov::pex_run(pipeline, 0, first.program(), first.get(), nullptr, nullptr, &error),
              nullptr);
    fault::clear_counts();
    fault::arm(fault::call_waitpid, {.errors = {ECHILD}, .times = 1});
    if (read_output) {
      errno = 0;
      EXPECT_EQ(tov::pex_read_output(pipeline, 0), nullptr);
      EXPECT_EQ(errno, ECHILD);
    } else {
      EXPECT_STREQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, second.program(), second.get(),
                                nullptr, nullptr, &error),
                   "wait");
      EXPECT_EQ(error, ECHILD);
      EXPECT_EQ(pipeline->stage_count, 1);
      EXPECT_EQ(fault::calls(fault::call_vfork), 0);
    }
    EXPECT_NE(pipeline->input_name, nullptr);
    EXPECT_EQ(pipeline->waited_count, 0);
    fault::disarm();
    // Release waits for the stage that the failed wait left.
    tov::pex_free(pipeline);
  }
}

// ---------------------------------------------------------------------------
// The report pipe, where a start needs one (a process's first start, or
// where vfork copies the memory): a pipe that cannot be made or read fails
// the start; a report that cannot be written makes the child say it on its
// standard error and end with 255 (254 when that cannot be written either).

// The line a child writes when it cannot report its failure to start.
std::string message_of(const std::string& program, const char* call, int error) {
  return std::string(program_name) + ": error trying to exec '" + program + "': " + call + ": " +
         std::strerror(error) + "\n";
}

TEST_F(BackendFault, ReportPipeThatCannotBeMadeOrReadFailsTheStart) {
  const std::string missing = dir / "missing";
  struct {
    const char* what;
    tov::pex_unix_report_path path;
    fault::call kind;
    fault::rule how;
    bool missing;
    const char* message;
    int error;
    int vforks;
  } cases[] = {
      // clang-format off
      {"first start, no pipe", tov::pex_unix_report_path::unknown,
       fault::call_pipe2, {.errors = {EMFILE}}, false, "pipe2", EMFILE, 0},
      {"pipe path, no pipe", tov::pex_unix_report_path::pipe,
       fault::call_pipe2, {.errors = {ENFILE}}, true, "pipe2", ENFILE, 0},
      // The child's fate is unknown: it is ended and reaped.
      {"parent's read fails, program started", tov::pex_unix_report_path::pipe,
       fault::call_read, {.errors = {EIO}, .where = side::parent, .times = 1}, false, "read", EIO, 1},
      {"parent's read fails, program missing", tov::pex_unix_report_path::pipe,
       fault::call_read, {.errors = {EIO}, .where = side::parent, .times = 1}, true, "read", EIO, 1},
      {"report cut short", tov::pex_unix_report_path::pipe,
       fault::call_write, {.where = side::child, .times = 1, .short_by = 1}, true, "read", EPROTO, 1},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tov::pex_unix_set_report_path(c.path);
    argv_list argv = c.missing ? argv_list{missing} : argv_list{helper, "out", "started"};
    fault::clear_counts();
    fault::arm(c.kind, c.how);
    int status = 0x5a5a;
    int error = 0;
    const char* message =
        tov::pex_one(tov::PEX_FINAL_STAGE, argv.program(), argv.get(), program_name,
                     (dir / "out").c_str(), (dir / "err").c_str(), &status, &error);
    fault::disarm();
    EXPECT_STREQ(message, c.message);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(status, 0x5a5a);
    EXPECT_EQ(fault::calls(fault::call_vfork), c.vforks);
    // A first start that could not learn the path leaves it to the next.
    if (c.path == tov::pex_unix_report_path::unknown) {
      EXPECT_EQ(tov::pex_unix_get_report_path(), tov::pex_unix_report_path::unknown);
    }
    EXPECT_EQ(extra_fds(), 0);
  }
}

TEST_F(BackendFault, ChildWhoseReportCannotBeWrittenSaysItItself) {
  const std::string missing = dir / "missing";
  struct {
    const char* what;
    fault::rule how;
    int flags;
    int exit_code;
    std::string err_text;
  } cases[] = {
      {"report write fails",
       {.errors = {EPIPE}, .where = side::child, .times = 1},
       tov::PEX_PATH_SEARCH,
       255,
       message_of(missing, "execvp", ENOENT)},
      {"interrupted message writes are made again",
       {.errors = {EPIPE, EINTR, EINTR, EINTR}, .where = side::child, .times = 4},
       0,
       255,
       message_of(missing, "execv", ENOENT)},
      {"report and message writes fail",
       {.errors = {EIO}, .where = side::child},
       tov::PEX_PATH_SEARCH,
       254,
       ""},
  };
  tov::pex_unix_set_report_path(tov::pex_unix_report_path::pipe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    argv_list argv{missing};
    fault::clear_counts();
    fault::arm(fault::call_write, c.how);
    int status = 0x5a5a;
    int error = 0;
    // Over the pipe path alone, where vfork copies the memory, nothing else
    // tells the parent; where it shares it, the memory does.
    const char* message =
        tov::pex_one(tov::PEX_FINAL_STAGE | c.flags, argv.program(), argv.get(), program_name,
                     (dir / "out").c_str(), (dir / "err").c_str(), &status, &error);
    const int child_writes = fault::calls(fault::call_write, side::child);
    fault::disarm();
    EXPECT_EQ(message, nullptr) << message;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << std::hex << status;
    EXPECT_EQ(read_file(dir / "err"), c.err_text);
    EXPECT_EQ(read_file(dir / "out"), "");
    // The report, then all eight pieces, even when the first ones fail.
    if (real_vfork) {
      EXPECT_GE(child_writes, 9);
    }
    EXPECT_EQ(extra_fds(), 0);
  }
}

// ---------------------------------------------------------------------------
// The stage start's own messages that come from the back end's simple slots
// or from the C library underneath.

struct stage_start {
  tov::pex_pipeline* pipeline;
  int error = -1;
  ~stage_start() { tov::pex_free(pipeline); }
};

TEST_F(BackendFault, OutputPipeFailureGivesPipe) {
  stage_start s{tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr)};
  std::FILE* input = tov::pex_input_pipe(s.pipeline, 0);
  ASSERT_NE(input, nullptr);
  argv_list argv{helper};
  fault::arm(fault::call_pipe2, {.errors = {EMFILE}});
  EXPECT_STREQ(tov::pex_run(s.pipeline, 0, argv.program(), argv.get(), nullptr, nullptr, &s.error),
               "pipe");
  fault::disarm();
  EXPECT_EQ(s.error, EMFILE);
  EXPECT_EQ(fault::calls(fault::call_vfork), 0);
  // The input pipe's read end was this stage's in_fd and is closed now.
  EXPECT_EQ(extra_fds(), 1);
  std::fclose(input);
}

TEST_F(BackendFault, ErrorPipeFailureGivesPipeAndClosesTheOutputFile) {
  stage_start s{tov::pex_init(0, program_name, nullptr)};
  argv_list argv{helper};
  fault::arm(fault::call_pipe2, {.errors = {ENFILE}});
  EXPECT_STREQ(tov::pex_run(s.pipeline, tov::PEX_FINAL_STAGE | tov::PEX_STDERR_TO_PIPE,
                            argv.program(), argv.get(), (dir / "out").c_str(), nullptr, &s.error),
               "pipe");
  fault::disarm();
  EXPECT_EQ(s.error, ENFILE);
  EXPECT_EQ(s.pipeline->error_pipe_fd, -1);
  EXPECT_EQ(extra_fds(), 0);
}

TEST_F(BackendFault, InputPipeFailureReturnsNullWithErrno) {
  stage_start s{tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr)};
  fault::arm(fault::call_pipe2, {.errors = {EMFILE}});
  errno = 0;
  EXPECT_EQ(tov::pex_input_pipe(s.pipeline, 1), nullptr);
  fault::disarm();
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(s.pipeline->input_fd, 0);
}

TEST_F(BackendFault, FailedOpensGiveTheirMessages) {
  const std::string nowhere = dir / "no-such-dir/file";
  const std::string out = dir / "out";
  const std::string err = dir / "err";
  struct {
    const char* what;
    fault::call kind;
    fault::rule how;
    const char* outname;
    const char* errname;
    const char* message;
    int error;
  } cases[] = {
      {"output open fails",
       fault::call_open,
       {.errors = {ENOSPC}},
       out.c_str(),
       nullptr,
       "open temporary output file",
       ENOSPC},
      {"output in a missing directory",
       fault::call_count,
       {},
       nowhere.c_str(),
       nullptr,
       "open temporary output file",
       ENOENT},
      {"error open fails",
       fault::call_open,
       {.errors = {EACCES}, .skip = 1},
       out.c_str(),
       err.c_str(),
       "open error file",
       EACCES},
      {"error file in a missing directory",
       fault::call_count,
       {},
       out.c_str(),
       nowhere.c_str(),
       "open error file",
       ENOENT},
  };
  argv_list argv{helper};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stage_start s{tov::pex_init(0, program_name, nullptr)};
    if (c.kind != fault::call_count) fault::arm(c.kind, c.how);
    EXPECT_STREQ(tov::pex_run(s.pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(),
                              c.outname, c.errname, &s.error),
                 c.message);
    fault::disarm();
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.pipeline->stage_count, 0);
    EXPECT_EQ(s.pipeline->input_fd, -1);  // a final stage completes the pipeline even so
    EXPECT_EQ(extra_fds(), 0);
  }
}

// The first stage reads the input file through a descriptor made when the
// file was opened for writing: that second open failing fails
// pex_input_file, and nothing done to the name afterwards reaches the stage.
TEST_F(BackendFault, InputFileIsReadThroughTheDescriptorMadeAtItsCreation) {
  const std::string name = dir / "input";
  {
    stage_start s{tov::pex_init(0, program_name, nullptr)};
    fault::arm(fault::call_open, {.errors = {EMFILE}, .skip = 1});
    errno = 0;
    EXPECT_EQ(tov::pex_input_file(s.pipeline, 0, name.c_str()), nullptr);
    EXPECT_EQ(errno, EMFILE);
    fault::disarm();
    EXPECT_EQ(fault::calls(fault::call_open), 2);
    EXPECT_EQ(s.pipeline->input_name, nullptr);
    EXPECT_EQ(s.pipeline->input_fd, 0);
    EXPECT_EQ(extra_fds(), 0);
  }
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "name removed" : "another file renamed into its place");
    stage_start s{tov::pex_init(0, program_name, nullptr)};
    std::FILE* input = tov::pex_input_file(s.pipeline, 0, name.c_str());
    ASSERT_NE(input, nullptr);
    std::fputs("data\n", input);
    if (removed) {
      std::remove(name.c_str());
    } else {
      write_file(dir / "other", "INJECTED\n");
      ASSERT_EQ(std::rename((dir / "other").c_str(), name.c_str()), 0);
    }
    argv_list argv{helper, "cat"};
    const std::string out = dir / "out";
    ASSERT_EQ(tov::pex_run(s.pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(),
                           out.c_str(), nullptr, &s.error),
              nullptr);
    int status = -1;
    ASSERT_EQ(tov::pex_get_status(s.pipeline, 1, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out), "data\n");
    std::remove(name.c_str());
  }
}

TEST_F(BackendFault, InputStreamThatCannotBeFlushedGivesClosingPipelineInputFile) {
  stage_start s{tov::pex_init(0, program_name, nullptr)};
  std::FILE* input = tov::pex_input_file(s.pipeline, 0, (dir / "input").c_str());
  ASSERT_NE(input, nullptr);
  std::fputs("buffered, not yet written\n", input);
  // The descriptor goes away behind the stream's back, so the flush fails.
  close(fileno(input));
  argv_list argv{helper, "cat"};
  EXPECT_STREQ(tov::pex_run(s.pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(), nullptr,
                            nullptr, &s.error),
               "closing pipeline input file");
  EXPECT_EQ(s.error, EBADF);
  EXPECT_EQ(s.pipeline->input_stream, nullptr);
  EXPECT_EQ(s.pipeline->stage_count, 0);
  EXPECT_EQ(fault::calls(fault::call_vfork), 0);
}

TEST_F(BackendFault, TemporaryBaseInAMissingDirectoryGivesCouldNotCreateTemporaryFile) {
  const std::string base = dir / "no-such-dir/stage";
  stage_start s{tov::pex_init(0, program_name, base.c_str())};
  argv_list argv{helper, "out", "x"};
  s.error = 99;
  EXPECT_STREQ(tov::pex_run(s.pipeline, 0, argv.program(), argv.get(), nullptr, nullptr, &s.error),
               "could not create temporary file");
  EXPECT_EQ(s.error, ENOENT);
  EXPECT_EQ(s.pipeline->stage_count, 0);
  EXPECT_EQ(fault::calls(fault::call_vfork), 0);
}

// ---------------------------------------------------------------------------
// Signals between vfork and exec.

volatile sig_atomic_t handled_usr1 = 0;
void count_usr1(int) {
  handled_usr1 = handled_usr1 + 1;
}

TEST_F(BackendFault, EverySignalIsBlockedAroundVforkAndTheMaskRestoredAfter) {
  sigset_t mine, before, after;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mine, &before), 0);
  argv_list argv{helper, "exit", "0"};
  int status = -1, error = 0;
  fault::clear_counts();
  EXPECT_EQ(tov::pex_one(tov::PEX_FINAL_STAGE, argv.program(), argv.get(), program_name, nullptr,
                         nullptr, &status, &error),
            nullptr);
  EXPECT_EQ(fault::calls(fault::call_vfork), 1);
  EXPECT_TRUE(fault::signals_blocked_at_vfork());
  pthread_sigmask(SIG_SETMASK, &before, &after);
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 0);
}

// The process descriptor is taken by the parent while every signal is still
// blocked, so that no SIGCHLD handler of the caller's can have reaped the
// child yet; the caller's mask is back afterwards, and the stage is waited
// for through it (no waitpid or wait4 on its pid).
TEST_F(BackendFault, ProcessDescriptorIsTakenByTheParentWithEverySignalBlocked) {
  fault::allow_process_fds(true);
  sigset_t before, after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_TIME_STAGES, program_name, nullptr);
  argv_list argv{helper, "exit", "4"};
  int error = 0;
  fault::clear_counts();
  ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(), nullptr,
                         nullptr, &error),
            nullptr);
  EXPECT_EQ(fault::calls(fault::call_pidfd_open, side::parent), 1);
  EXPECT_EQ(fault::calls(fault::call_pidfd_open, side::child), 0);
  EXPECT_EQ(fault::pidfd_open_caller(), getpid());
  EXPECT_TRUE(fault::signals_blocked_at_pidfd_open());
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGCHLD), sigismember(&before, SIGCHLD));
  ASSERT_GE(pipeline->stages[0].process_fd, 3);
  EXPECT_EQ(fcntl(pipeline->stages[0].process_fd, F_GETFD), FD_CLOEXEC);

  int status = -1;
  tov::pex_stage_time times{~0ull, ~0ull, ~0ull, ~0ull};
  EXPECT_EQ(tov::pex_get_status(pipeline, 1, &status), 1);
  EXPECT_EQ(tov::pex_get_times(pipeline, 1, &times), 1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
  EXPECT_LT(times.user_usec, 1000000u);
  EXPECT_LT(times.system_usec, 1000000u);
  EXPECT_EQ(pipeline->stages[0].process_fd, -1) << "closed once the stage is reaped";
  EXPECT_EQ(fault::calls(fault::call_waitpid) + fault::calls(fault::call_wait4), 0);
  tov::pex_free(pipeline);
}

// Held by pid (no process descriptor), a timed wait asks again after short
// sleeps, and release still ends a stage that ignores SIGTERM within the
// grace.
TEST_F(BackendFault, WithoutProcessDescriptorsTimedWaitsAndReleaseStillEnd) {
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  const std::string ready = dir / "ready";
  argv_list argv{helper, "ignore", "15", "touch", ready, "sleep", "600"};
  int error = 0;
  ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(), nullptr,
                         nullptr, &error),
            nullptr);
  EXPECT_EQ(pipeline->stages[0].process_fd, -1);
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) usleep(10000);
  EXPECT_EQ(tov::pex_wait_timeout(pipeline, 0), 0);
  EXPECT_EQ(tov::pex_wait_timeout(pipeline, 30), 0);
  EXPECT_EQ(tov::pex_signal(pipeline, SIGTERM), 1) << "ignored, and still running";
  EXPECT_EQ(tov::pex_wait_timeout(pipeline, 30), 0);
  tov::pex_set_stop_grace(pipeline, 100);
  fault::clear_counts();
  tov::pex_free(pipeline);
  ASSERT_EQ(fault::kill_count(), 3);
  EXPECT_EQ(fault::kill_signal(0), SIGTERM);
  EXPECT_EQ(fault::kill_signal(1), SIGCONT);
  EXPECT_EQ(fault::kill_signal(2), SIGKILL);
  EXPECT_EQ(fault::calls(fault::call_waitpid), 1) << "reaped once, after the kill";
}

// Waits until the helper child has made its marker file.
void await_marker(const std::string& path) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Process descriptors are given, but pidfd_send_signal is refused (ENOSYS,
// or EPERM from a filter): a stage that still runs is unreaped, so its pid
// names it, and it is signalled by its pid; release's grace and SIGKILL end
// a stage that ignores SIGTERM.
TEST_F(BackendFault, RefusedProcessDescriptorSignalIsSentByPid) {
  fault::allow_process_fds(true);
  for (int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal);
    const std::string ready = dir / ("ready" + std::to_string(refusal));
    tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
    argv_list argv{helper, "touch", ready, "sleep", "30"};
    int error = 0;
    ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, argv.program(), argv.get(), nullptr,
                           nullptr, &error),
              nullptr);
    ASSERT_GE(pipeline->stages[0].process_fd, 3);
    const pid_t pid = pipeline->stages[0].pid;
    ASSERT_NO_FATAL_FAILURE(await_marker(ready));
    fault::clear_counts();
    fault::arm(fault::call_pidfd_send_signal, {.errors = {refusal}});
    EXPECT_EQ(tov::pex_signal(pipeline, SIGTERM), 1);
    EXPECT_EQ(fault::failures(fault::call_pidfd_send_signal), 1);
    ASSERT_EQ(fault::kill_count(), 1);
    EXPECT_EQ(fault::kill_pid(0), pid);
    EXPECT_EQ(fault::kill_signal(0), SIGTERM);
    int status = -1;
    EXPECT_EQ(tov::pex_get_status(pipeline, 1, &status), 1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << std::hex << status;
    tov::pex_free(pipeline);

    // Release of a stage that ignores SIGTERM.
    const std::string stubborn = dir / ("stubborn" + std::to_string(refusal));
    pipeline = tov::pex_init(0, program_name, nullptr);
    argv_list ignoring{helper, "ignore", "15", "touch", stubborn, "sleep", "600"};
    ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, ignoring.program(), ignoring.get(),
                           nullptr, nullptr, &error),
              nullptr);
    const pid_t stubborn_pid = pipeline->stages[0].pid;
    ASSERT_NO_FATAL_FAILURE(await_marker(stubborn));
    tov::pex_set_stop_grace(pipeline, 100);
    fault::clear_counts();
    const auto begin = std::chrono::steady_clock::now();
    tov::pex_free(pipeline);
    EXPECT_LT(seconds_since(begin), 30.0);
    ASSERT_EQ(fault::kill_count(), 3);
    EXPECT_EQ(fault::kill_signal(0), SIGTERM);
    EXPECT_EQ(fault::kill_signal(1), SIGCONT);
    EXPECT_EQ(fault::kill_signal(2), SIGKILL);
    EXPECT_EQ(fault::kill_pid(2), stubborn_pid);
    fault::disarm();
  }
}

// A stage that the system does not let release kill (EPERM, as for a
// program of another user) is waited for a further grace after the SIGKILL
// and then left running: release still ends, and reaps the stages it could
// kill.
TEST_F(BackendFault, ReleaseEndsWhenTheSystemRefusesToKillAStage) {
  tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
  const std::string first = dir / "first", second = dir / "second";
  argv_list killable{helper, "ignore", "15", "touch", first, "sleep", "600"};
  argv_list unkillable{helper, "ignore", "15", "touch", second, "sleep", "600"};
  int error = 0;
  ASSERT_EQ(tov::pex_run(pipeline, 0, killable.program(), killable.get(), nullptr, nullptr, &error),
            nullptr);
  ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, unkillable.program(), unkillable.get(),
                         nullptr, nullptr, &error),
            nullptr);
  const pid_t left_running = pipeline->stages[1].pid;
  ASSERT_NO_FATAL_FAILURE(await_marker(first));
  ASSERT_NO_FATAL_FAILURE(await_marker(second));
  tov::pex_set_stop_grace(pipeline, 200);
  fault::clear_counts();
  // SIGTERM and SIGCONT to both, then SIGKILL to the first; the second's
  // SIGKILL is refused.
  fault::arm(fault::call_kill, {.errors = {EPERM}, .skip = 5, .times = 1});
  const auto begin = std::chrono::steady_clock::now();
  tov::pex_free(pipeline);
  const double took = seconds_since(begin);
  fault::disarm();
  EXPECT_LT(took, 30.0);
  ASSERT_EQ(fault::kill_count(), 6);
  EXPECT_EQ(fault::kill_signal(5), SIGKILL);
  EXPECT_EQ(fault::kill_pid(5), left_running);
  EXPECT_FALSE(process_gone(left_running)) << "left running";
  ASSERT_NO_FATAL_FAILURE(send_signal(left_running, SIGKILL));
  int status = 0;
  EXPECT_EQ(waitpid(left_running, &status, 0), left_running);
}

// A clock that cannot be read fails a wait with a time limit at once with
// the clock's error, never lets it wait without a bound; a wait without
// time needs no clock, and release still ends every stage.
TEST_F(BackendFault, ClockThatCannotBeReadFailsATimedWaitAtOnce) {
  for (bool process_fds : {false, true}) {
    SCOPED_TRACE(process_fds ? "process descriptors" : "pids");
    fault::allow_process_fds(process_fds);
    const std::string ready = dir / (process_fds ? "ready-fd" : "ready-pid");
    tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
    argv_list ended{helper, "exit", "0"};
    argv_list sleeping{helper, "touch", ready, "sleep", "30"};
    int error = 0;
    ASSERT_EQ(tov::pex_run(pipeline, 0, ended.program(), ended.get(), nullptr, nullptr, &error),
              nullptr);
    ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, sleeping.program(), sleeping.get(),
                           nullptr, nullptr, &error),
              nullptr);
    ASSERT_NO_FATAL_FAILURE(await_marker(ready));
    for (int i = 0; i < 3000 && !process_gone(pipeline->stages[0].pid); ++i) usleep(10000);
    fault::arm(fault::call_clock_gettime, {.errors = {EPERM}});
    EXPECT_EQ(tov::pex_wait_timeout(pipeline, 0), 0);
    auto begin = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(tov::pex_wait_timeout(pipeline, 300), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_LT(seconds_since(begin), 10.0) << "a wait of 300 ms without a clock";
    EXPECT_EQ(pipeline->waited_count, 1) << "the stage that ended is reaped";
    tov::pex_set_stop_grace(pipeline, 100);
    begin = std::chrono::steady_clock::now();
    tov::pex_free(pipeline);
    EXPECT_LT(seconds_since(begin), 10.0);
    fault::disarm();
  }
}

// A signal that reaches the child before its exec finds the default action,
// never the caller's handler, which would run on the caller's memory.
TEST_F(BackendFault, ACaughtSignalInTheChildBeforeExecNeverRunsTheCallersHandler) {
  struct sigaction action {};
  action.sa_handler = count_usr1;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  handled_usr1 = 0;
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  stage_fds fds = open_stage_fds(dir);
  close(fds.close_fd);
  argv_list argv{helper, "out", "never"};
  fault::arm(fault::call_dup2, {.where = side::child, .times = 1, .raise_signal = SIGUSR1});
  const char* message = nullptr;
  int error = 0;
  pid_t pid = exec_child(pipeline, 0, argv, fds.in, fds.out, fds.err, -1, &message, &error);
  fault::disarm();
  // The child died of the signal before its program ran; the report pipe
  // closed with it, so the start looks like any other.
  ASSERT_GT(pid, 0) << message;
  int status = 0;
  EXPECT_EQ(tov::pex_unix_wait(pipeline, pid, -1, &status, nullptr, -1, &message, &error), 1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << std::hex << status;
  EXPECT_EQ(handled_usr1, 0);
  EXPECT_EQ(read_file(dir / "out"), "");
  sigaction(SIGUSR1, &previous, nullptr);
  tov::pex_free(pipeline);
}

TEST_F(BackendFault, InterruptedReadOfTheReportPipeIsMadeAgain) {
  tov::pex_unix_set_report_path(tov::pex_unix_report_path::pipe);
  argv_list argv{dir / "missing"};
  fault::arm(fault::call_read, {.errors = {EINTR}, .where = side::parent, .times = 2});
  int status = 0x5a5a, error = 0;
  EXPECT_STREQ(tov::pex_one(tov::PEX_FINAL_STAGE, argv.program(), argv.get(), program_name, nullptr,
                            nullptr, &status, &error),
               "execv");
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(fault::calls(fault::call_read, side::parent), 3);
  fault::disarm();
}

}  // namespace
