// Every system call of the process library's main operations, refused by
// the system one at a time (refusal.h): each operation must report the
// failure or give the right result, never a wrong success; end within its
// bound; and leave no descriptor, no child and no change to the caller's
// memory behind.
#include "refusal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fd_util.h"
#include "pex/pex.h"
#include "pex/process.h"
#include "pex_test_util.h"
#include "process_util.h"
#include "test_util.h"

namespace tov {
namespace {

using test::argv_list;
using test::child_args;
using test::refusal::mode;
using test::refusal::outcome;
using test::refusal::run_options;
using test::refusal::scenario;
using test::refusal::side;

const char* const child_path = TOV_TEST_CHILD_PATH;
constexpr int grace_ms = 300;

std::string status_text(int status) {
  return exit_status(status).to_string();
}

// A scenario over one pipeline, in a temporary directory of its own (its
// TMPDIR), which must be empty once the pipeline is released, unless the
// system refused to remove a file.
class pipeline_scenario : public scenario {
 public:
  explicit pipeline_scenario(bool unlink_refused) : unlink_refused_(unlink_refused) {
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~pipeline_scenario() override {
    if (p_ != nullptr) pex_free(p_);
  }

 protected:
  // Releases the pipeline (if the operation did not) and checks what it left
  // in the temporary directory.
  std::string release() {
    if (p_ != nullptr) pex_free(p_);
    p_ = nullptr;
    const std::vector<std::string> left = test::list_dir(dir_.path());
    if (left.empty() || unlink_refused_) return "";
    std::string names;
    for (const std::string& name : left) names += name + " ";
    return "temporary files left behind: " + names + "; ";
  }
  // Starts one stage of the helper child with the script `words`.
  const char* start(int flags, std::initializer_list<std::string> words,
                    const char* outname = nullptr) {
    argv_list args = child_args(words, child_path);
    return pex_run(p_, flags, child_path, args.get(), outname, nullptr, &error_);
  }

  test::scratch_dir files_;  // the scenario's own files, outside its TMPDIR
  test::scratch_dir dir_;
  pex_pipeline* p_ = nullptr;
  int error_ = 0;

 private:
  bool unlink_refused_;
};

// A message from a start must name the step that failed.
std::string check_message(const char* message) {
  if (message != nullptr && *message == '\0') return "an empty failure message; ";
  return "";
}

// Two stages joined by a pipe, the output read by the caller.
class start_with_pipes : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void prepare() override { p_ = pex_init(PEX_PREFER_PIPES, "refusal", nullptr); }
  void operate() override {
    first_ = start(0, {"out", "hello"});
    if (first_ == nullptr) second_ = start(0, {"cat"});
  }
  std::string verify() override {
    std::string problems = check_message(first_) + check_message(second_);
    if (first_ == nullptr && second_ == nullptr) {
      std::FILE* out = pex_read_output(p_, 0);
      const std::string text = out != nullptr ? test::drain_stream(out) : "(no stream)";
      int statuses[2] = {-1, -1};
      if (pex_get_status(p_, 2, statuses) != 1) {
        problems += "no statuses after a start reported as success; ";
      } else if (text != "hello" || statuses[0] != 0 || statuses[1] != 0) {
        problems += "started, yet the output is \"" + text + "\" and the stages " +
                    status_text(statuses[0]) + ", " + status_text(statuses[1]) + "; ";
      }
    } else if (first_ == nullptr) {
      // The first stage writes into a pipe whose reader is gone: it ends
      // by SIGPIPE, or exits 0 when it wrote before the read end closed.
      int status = -1;
      if (pex_get_status(p_, 1, &status) != 1) {
        problems += "no status for the first stage, reported as started; ";
      } else if (status != 0 && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)) {
        problems += "the first stage, reported as started, " + status_text(status) + "; ";
      }
    }
    return problems + release();
  }

 private:
  const char* first_ = nullptr;
  const char* second_ = "not started";
};

// Input through a file, two stages joined by a temporary file, the output
// taken as a stream.
class start_with_temporary_files : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void prepare() override { p_ = pex_init(0, "refusal", nullptr); }
  void operate() override {
    std::FILE* in = pex_input_file(p_, 0, nullptr);
    if (in == nullptr) return;
    input_made_ = true;
    std::fputs("data", in);
    first_ = start(0, {"cat"});
    if (first_ != nullptr) return;
    second_ = start(0, {"cat"});
    if (second_ != nullptr) return;
    out_ = pex_read_output(p_, 0);
  }
  std::string verify() override {
    std::string problems = check_message(first_) + check_message(second_);
    if (input_made_ && first_ == nullptr && second_ == nullptr && out_ != nullptr) {
      const std::string text = test::drain_stream(out_);
      int statuses[2] = {-1, -1};
      if (pex_get_status(p_, 2, statuses) != 1) {
        problems += "no statuses after a start reported as success; ";
      } else if (text != "data" || statuses[0] != 0 || statuses[1] != 0) {
        problems += "started, yet the output is \"" + text + "\" and the stages " +
                    status_text(statuses[0]) + ", " + status_text(statuses[1]) + "; ";
      }
    }
    return problems + release();
  }

 private:
  bool input_made_ = false;
  const char* first_ = "not started";
  const char* second_ = "not started";
  std::FILE* out_ = nullptr;
};

// The statuses and times of a stage that has used processor time.
class wait_for_status : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void prepare() override {
    p_ = pex_init(PEX_TIME_STAGES, "refusal", nullptr);
    started_ = start(PEX_FINAL_STAGE, {"spin", "30", "exit", "3"}) == nullptr;
  }
  void operate() override {
    if (!started_) return;
    got_status_ = pex_get_status(p_, 1, &status_);
    got_times_ = pex_get_times(p_, 1, &times_);
  }
  std::string verify() override {
    if (!started_) return "the stage did not start before the window; ";
    std::string problems;
    if (got_status_ == 1 && status_ != (3 << 8))
      problems += "pex_get_status gave " + status_text(status_) + "; ";
    const std::uint64_t used_us =
        (times_.user_sec + times_.system_sec) * 1000000 + times_.user_usec + times_.system_usec;
    if (got_times_ == 1 && used_us < 20000)
      problems += "pex_get_times gave " + std::to_string(used_us) +
                  " us of processor time for 30 ms of work; ";
    return problems + release();
  }

 private:
  bool started_ = false;
  int got_status_ = -1, got_times_ = -1;
  int status_ = -1;
  pex_stage_time times_{};
};

// A wait with a time limit for a stage that ends well within it.
class timed_wait_ends : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void prepare() override {
    p_ = pex_init(0, "refusal", nullptr);
    started_ = start(PEX_FINAL_STAGE, {"sleep", "0.1", "exit", "3"}) == nullptr;
  }
  void operate() override {
    if (started_) result_ = pex_wait_timeout(p_, 20000);
  }
  std::string verify() override {
    if (!started_) return "the stage did not start before the window; ";
    std::string problems;
    if (result_ == 0) problems += "a time-out reported for a stage that ended within 0.1 s; ";
    if (result_ == 1) {
      int status = -1;
      if (pex_get_status(p_, 1, &status) != 1 || status != (3 << 8))
        problems += "the stage " + status_text(status) + "; ";
    }
    return problems + release();
  }

 private:
  bool started_ = false;
  int result_ = -2;
};

// A wait with a time limit for a stage that runs on.
class timed_wait_runs_on : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void prepare() override {
    p_ = pex_init(0, "refusal", nullptr);
    pex_set_stop_grace(p_, grace_ms);
    started_ = start(PEX_FINAL_STAGE, {"sleep", "30"}) == nullptr;
  }
  void operate() override {
    if (started_) result_ = pex_wait_timeout(p_, 300);
  }
  std::string verify() override {
    if (!started_) return "the stage did not start before the window; ";
    std::string problems;
    if (result_ == 1) problems += "every stage reported as ended while one runs; ";
    return problems + release();
  }

 private:
  bool started_ = false;
  int result_ = -2;
};

// A signal to a running stage.
class signal_stage : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void prepare() override {
    p_ = pex_init(0, "refusal", nullptr);
    pex_set_stop_grace(p_, grace_ms);
    started_ = start(PEX_FINAL_STAGE, {"sleep", "30"}) == nullptr;
  }
  void operate() override {
    if (started_) result_ = pex_signal(p_, SIGTERM);
  }
  std::string verify() override {
    if (!started_) return "the stage did not start before the window; ";
    std::string problems;
    const int ended = pex_wait_timeout(p_, result_ > 0 ? 10000 : 0);
    int status = -1;
    if (result_ > 0) {
      if (ended != 1 || pex_get_status(p_, 1, &status) != 1 || !WIFSIGNALED(status) ||
          WTERMSIG(status) != SIGTERM)
        problems += "signalled, yet the stage " +
                    (ended == 1 ? status_text(status) : std::string("runs on")) + "; ";
    } else if (result_ == 0 && ended == 0) {
      problems += "pex_signal gave 0 (no stage to signal) while its stage runs; ";
    }
    return problems + release();
  }

 private:
  bool started_ = false;
  int result_ = -2;
};

// Release of stages still running: one joined by a pipe to one blocked on
// it, the first ignoring SIGTERM.
class release_running : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void prepare() override {
    p_ = pex_init(PEX_PREFER_PIPES, "refusal", nullptr);
    pex_set_stop_grace(p_, grace_ms);
    started_ = start(0, {"ignore", "15", "sleep", "30"}) == nullptr && start(0, {"cat"}) == nullptr;
  }
  void operate() override {
    pex_free(p_);
    p_ = nullptr;
  }
  std::string verify() override {
    return (started_ ? "" : "the stages did not start before the window; ") + release();
  }

 private:
  bool started_ = false;
};

// Release of a pipeline in temporary-file mode: one stage ended, its file
// between the stages, the next one running.
class release_temporary_files : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void prepare() override {
    p_ = pex_init(0, "refusal", nullptr);
    pex_set_stop_grace(p_, grace_ms);
    started_ = start(0, {"out", "x"}) == nullptr && start(0, {"sleep", "30"}) == nullptr;
  }
  void operate() override {
    pex_free(p_);
    p_ = nullptr;
  }
  std::string verify() override {
    return (started_ ? "" : "the stages did not start before the window; ") + release();
  }

 private:
  bool started_ = false;
};

// The one-shot run, its output into a file.
class one_shot : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void operate() override {
    argv_list args = child_args({"out", "one", "exit", "3"}, child_path);
    message_ = pex_one(PEX_FINAL_STAGE, child_path, args.get(), "refusal", output_.c_str(), nullptr,
                       &status_, &error_);
  }
  std::string verify() override {
    std::string problems = check_message(message_);
    if (message_ == nullptr) {
      const std::string text = test::read_file(output_);
      if (status_ != (3 << 8) || text != "one")
        problems +=
            "run, yet the output is \"" + text + "\" and the stage " + status_text(status_) + "; ";
    }
    return problems + release();
  }

 private:
  const std::string output_ = files_ / "output";
  const char* message_ = nullptr;
  int status_ = -1;
};

// The C++ face's output(): input written, output and error output read at
// once.
class cpp_output : public pipeline_scenario {
 public:
  using pipeline_scenario::pipeline_scenario;
  void operate() override {
    try {
      result_ = tov::output({child_path, "cat", "err", "E", "exit", "2"}, {.input = "in"});
    } catch (const std::exception& e) {
      threw_ = true;
    }
  }
  std::string verify() override {
    std::string problems;
    if (!threw_ && (result_.out != "in" || result_.err != "E" || result_.status.code() != 2))
      problems += "returned, yet the output is \"" + result_.out + "\", the error output \"" +
                  result_.err + "\" and the program " + result_.status.to_string() + "; ";
    return problems + release();
  }

 private:
  output_result result_{exit_status(-1), {}, {}};
  bool threw_ = false;
};

// --- the table --------------------------------------------------------------

using factory = std::unique_ptr<scenario> (*)(bool unlink_refused);

template <class S>
std::unique_ptr<scenario> make(bool unlink_refused) {
  return std::make_unique<S>(unlink_refused);
}

struct operation {
  const char* name;
  factory make;
  long long bound_ms;  // how long the operation may take under any refusal
};

// vfork is tried four times, with 7 s of sleep in all, before a start fails.
constexpr long long start_bound_ms = 7000 + 5000;
const operation operations[] = {
    {"StartWithPipes", make<start_with_pipes>, start_bound_ms},
    {"StartWithTemporaryFiles", make<start_with_temporary_files>, start_bound_ms},
    {"Wait", make<wait_for_status>, 5000},
    {"TimedWaitEnds", make<timed_wait_ends>, 20000 + 3000},
    {"TimedWaitRunsOn", make<timed_wait_runs_on>, 300 + 3000},
    {"Signal", make<signal_stage>, 3000},
    {"ReleaseRunning", make<release_running>, grace_ms + 3000},
    {"ReleaseTemporaryFiles", make<release_temporary_files>, grace_ms + 3000},
    {"PexOne", make<one_shot>, start_bound_ms},
    {"CppOutput", make<cpp_output>, start_bound_ms},
};

const operation& find_operation(const std::string& name) {
  for (const operation& o : operations)
    if (name == o.name) return o;
  ADD_FAILURE() << "no operation " << name;
  return operations[0];
}

// One row: an operation, one of its system calls, and the error number it is
// refused with, on the side that makes it. EINTR is refused once at a time
// only: every caller of a call that can be interrupted makes it again.
struct row {
  const char* operation;
  const char* call;
  int error;
  side where = side::caller;
};

// The calls each operation makes (the census above lists them as the kernel
// sees them), each with the errors a refusing system or a full one gives.
// close is refused in the vfork child only: Linux releases a descriptor
// whatever close returns, while a filter that refuses the call leaves it
// open, which no kernel does (the fault shim's failed close releases its
// number, as Linux does).
std::vector<row> table() {
  struct calls_of {
    const char* operation;
    std::vector<std::pair<const char*, std::vector<int>>> calls;
    std::vector<std::pair<const char*, std::vector<int>>> child_calls;
  };
  // The calls of a start, in the caller and in the vfork child.
  const std::vector<std::pair<const char*, std::vector<int>>> start = {
      {"pipe2", {EMFILE}},
      {"vfork", {EAGAIN}},
      {"pidfd_open", {ENOSYS, EMFILE}},
      {"rt_sigprocmask", {EPERM}},
  };
  const std::vector<std::pair<const char*, std::vector<int>>> child = {
      {"rt_sigaction", {EPERM}}, {"rt_sigprocmask", {EPERM}}, {"dup2", {EBADF}},
      {"close", {EIO}},          {"execve", {EACCES}},
  };
  auto plus = [](std::vector<std::pair<const char*, std::vector<int>>> base,
                 std::vector<std::pair<const char*, std::vector<int>>> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::pair<const char*, std::vector<int>> waitid = {"waitid", {EPERM, ENOSYS, EINTR}};
  const std::pair<const char*, std::vector<int>> poll = {"poll", {EPERM, EINTR}};
  const std::pair<const char*, std::vector<int>> pidfd_send_signal = {"pidfd_send_signal",
                                                                      {ENOSYS, EPERM}};
  const calls_of all[] = {
      {"StartWithPipes", start, child},
      {"StartWithTemporaryFiles",
       plus(start, {{"access", {EACCES}},
                    {"geteuid", {EPERM}},
                    {"newfstatat", {EACCES}},
                    {"openat", {EMFILE, EACCES}},
                    {"fcntl", {EINVAL}},
                    {"write", {ENOSPC, EINTR}},
                    waitid}),
       child},
      {"Wait", {waitid}, {}},
      {"TimedWaitEnds", {poll, waitid}, {}},
      {"TimedWaitRunsOn", {poll}, {}},
      {"Signal", {poll, pidfd_send_signal}, {}},
      {"ReleaseRunning", {poll, waitid, pidfd_send_signal}, {}},
      {"ReleaseTemporaryFiles", {poll, waitid, pidfd_send_signal, {"unlink", {EACCES}}}, {}},
      {"PexOne", plus(start, {{"openat", {EMFILE, EACCES}}, waitid}), child},
      {"CppOutput",
       plus(start, {{"read", {EIO, EINTR}},
                    {"write", {EIO, EINTR}},
                    poll,
                    {"fcntl", {EINVAL}},
                    {"rt_sigpending", {EPERM}},
                    waitid}),
       child},
  };
  std::vector<row> rows;
  for (const calls_of& o : all) {
    for (const auto& [call, errors] : o.calls)
      for (int error : errors) rows.push_back({o.operation, call, error, side::caller});
    for (const auto& [call, errors] : o.child_calls)
      for (int error : errors) rows.push_back({o.operation, call, error, side::child});
  }
  return rows;
}

void require_harness() {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // ThreadSanitizer starts the child of a vfork with fork and makes calls of
  // its own around it: the calls seen are not the library's. The table runs
  // in the default and the ASan+UBSan builds.
  GTEST_SKIP() << "not under ThreadSanitizer, which turns vfork into fork";
#endif
#endif
  const std::string why = test::refusal::unavailable();
  if (why.empty()) return;
  if (test::refusal::required())
    FAIL() << "the refusal harness must run here (as root, or with TOV_REQUIRE_REAL_TOOLS): "
           << why;
  GTEST_SKIP() << why;
}

void PrintTo(const row& r, std::ostream* out) {
  *out << r.operation << ", " << r.call << " refused with " << strerrorname_np(r.error)
       << (r.where == side::child ? " in the child" : "");
}

// Calls the table does not refuse in the scenario process: the process's
// own memory and locks (the allocator's, the C library's), the C library's
// source of random temporary names (called now and then only), and close
// (see above).
const std::set<std::string> not_refused = {"mmap",    "munmap", "mremap",    "brk",  "mprotect",
                                           "madvise", "futex",  "getrandom", "close"};
#if defined(TOV_TEST_SANITIZED)
// Under the sanitizers their runtime makes calls of its own in the window:
// it checks that memory is readable, and a dynamic type, by writing it into
// a pipe of its own (pipe2, write), and its vfork interceptor sets up an
// alternate signal stack in the child. A refusal of those is reported by
// the sanitizer as the program's fault, so the rows of pipe2 and write are
// left to the build without sanitizers.
constexpr bool sanitized = true;
const std::set<std::string> sanitizer_calls = {"write", "sigaltstack"};
#else
constexpr bool sanitized = false;
const std::set<std::string> sanitizer_calls = {};
#endif
// The census: every system call each operation makes, as the supervisor
// saw them, in the scenario process and in its vfork children. Each must
// have its rows in the table, but for those above.
TEST(RefusalCensus, TableNamesEveryCallOfEachOperation) {
  require_harness();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<row> rows = table();
  for (const operation& o : operations) {
    run_options options;
    options.census = true;
    options.bound_ms = o.bound_ms * 4;
    const outcome result = test::refusal::run([&] { return o.make(false); }, options);
    EXPECT_EQ("", result.problems) << o.name;
    std::set<std::string> in_table[2];
    for (const row& r : rows)
      if (std::string(r.operation) == o.name) in_table[r.where == side::child].insert(r.call);
    const std::set<int>* seen[2] = {&result.census, &result.child_census};
    std::string names[2];
    for (int where = 0; where < 2; ++where) {
      for (int number : *seen[where]) {
        const std::string name = test::refusal::syscall_name(number);
        names[where] += name + " ";
        if (in_table[where].count(name) == 0 && sanitizer_calls.count(name) == 0 &&
            (where == 1 || not_refused.count(name) == 0))
          ADD_FAILURE() << o.name << " makes " << name << (where == 1 ? " in the child" : "")
                        << ", which the table does not refuse";
      }
    }
    std::printf("%s: %s| in the child: %s\n", o.name, names[0].c_str(), names[1].c_str());
  }
}

class Refusal : public ::testing::TestWithParam<row> {};

TEST_P(Refusal, OperationReportsTheFailureOrGivesTheRightResult) {
  const row& r = GetParam();
  require_harness();
  if (IsSkipped() || HasFatalFailure()) return;
  if (sanitized && (std::string(r.call) == "pipe2" || std::string(r.call) == "write"))
    GTEST_SKIP() << "the sanitizer runtime makes this call itself in the window (see above)";
  const operation& o = find_operation(r.operation);
  const int number = test::refusal::syscall_number(r.call);
  ASSERT_GE(number, 0) << r.call << " has no number here";
  const bool unlink_refused = std::string(r.call) == "unlink";
  auto make = [&] { return o.make(unlink_refused); };

  // First the calls are only counted: the operation must hold its promises
  // untouched, and must make the call the row is about.
  run_options options;
  options.bound_ms = o.bound_ms;
  options.refuse = {number, r.error, std::numeric_limits<int>::max(), mode::once, r.where};
  const outcome counted = test::refusal::run(make, options);
  ASSERT_EQ("", counted.problems) << "with nothing refused";
  ASSERT_GT(counted.calls, 0) << r.operation << " makes no " << r.call
                              << " call: the table is out of date";

  // Each call in turn refused once, then every call from the first on.
  const int positions = std::min(counted.calls, 8);
  for (int n = 1; n <= positions; ++n) {
    options.refuse.nth = n;
    options.refuse.how = mode::once;
    const outcome once = test::refusal::run(make, options);
    EXPECT_EQ("", once.problems) << "call " << n << " of " << counted.calls << " refused";
  }
  if (r.error != EINTR) {
    options.refuse.nth = 1;
    options.refuse.how = mode::from_on;
    const outcome every = test::refusal::run(make, options);
    EXPECT_EQ("", every.problems) << "every call refused (" << every.refused << " of "
                                  << every.calls << ")";
  }
}

std::string row_name(const ::testing::TestParamInfo<row>& info) {
  const row& r = info.param;
  const char* error = strerrorname_np(r.error);
  return std::string(r.operation) + "_" + r.call + "_" + (error != nullptr ? error : "E") +
         (r.where == side::child ? "_InTheChild" : "");
}

INSTANTIATE_TEST_SUITE_P(Calls, Refusal, ::testing::ValuesIn(table()), row_name);

}  // namespace
}  // namespace tov
