// The portable pipeline core against a recording back end: what each stage
// start hands to the back end, its failures and the state they leave, the
// naming of temporary files, the first-stage input, the wait pass and the
// order of release.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pex/pex_backend.h"
#include "pex_test_util.h"
#include "support/tempfile.h"

namespace tov {
namespace {

using test::exists;
using test::read_file;
using test::write_file;
using log_lines = std::vector<std::string>;

// The initializer runs during static initialization, so the environment is registered before the
// tests start. GoogleTest takes ownership of the object, so nothing here may delete it, and the
// pointer exists just to give the registration call a place at namespace scope.
[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new test::tmpdir_environment);
[[maybe_unused]] ::testing::Environment* const interruption_env =
    ::testing::AddGlobalTestEnvironment(new test::interruption_environment);

// A back end that runs nothing: it logs every call with its arguments, hands
// out made-up descriptors (from 100) and process ids (from 1000), and fails a
// chosen call of any slot.
struct recorder {
  // A failure is matched by slot name and by the ordinal of the call in that slot. The ordinal
  // counts from the last time calls was empty, not from the moment the failure was planned, so
  // calls made by setup stages have to be included.
  struct planned_failure {
    std::string slot;
    int call;  // 1 for the slot's first call
    int error;
    const char* message;  // for exec_child and wait
  };

  explicit recorder(std::string logged_as_t) : dir(std::move(logged_as_t)) {}

  std::string dir;  // logged as "$T"
  log_lines log;
  std::vector<planned_failure> failures;
  // Counts calls per slot, failing ones included. Clearing it restarts the numbering, which lets a
  // test plan failures relative to a later step.
  std::map<std::string, int> calls;
  // Grows and is not reset within one recorder, so a descriptor number in the log identifies one
  // descriptor for good. Starting at 100 keeps made-up numbers outside the range that real_fd
  // takes for real ones.
  int next_fd = 100;
  // A failed start uses up no number, so the stages that did start are 1000, 1001, 1002 and so on
  // in start order.
  pid_t next_pid = 1000;
  std::map<pid_t, int> statuses;     // what wait stores; 0 when absent
  std::set<pid_t> running;           // stages that have not ended; wait with a time-out gives 0
  std::set<pid_t> ignoring_term;     // running stages that SIGTERM does not end
  std::vector<std::string> watched;  // files whose existence cleanup notes
  std::vector<std::string> present_at_cleanup;

  // Replaces the scratch directory at the front of a name, so expected logs hold no path that
  // changes between runs: with dir "/x/d", "/x/d/mid" becomes "$T/mid". An empty dir would match
  // every name, hence the guard.
  std::string shown(const char* name) const {
    std::string text = name;
    if (!dir.empty() && text.compare(0, dir.size(), dir) == 0)
      text = "$T" + text.substr(dir.size());
    return text;
  }

  // The counter goes up before the table is searched, so ordinals start at 1 and successful calls
  // count as well. On a match errno holds the planned error when this returns, and the message is
  // handed over if the caller passed a place for it.
  bool planned_to_fail(const std::string& slot, const char** message = nullptr) {
    int call = ++calls[slot];
    for (const planned_failure& failure : failures) {
      if (failure.slot == slot && failure.call == call) {
        errno = failure.error;
        if (message != nullptr) *message = failure.message;
        return true;
      }
    }
    return false;
  }
};

// Depends on backend_data having been set to a recorder before the core makes its first back end
// call, which is why make stores it directly after creating the pipeline.
recorder& of(pex_pipeline* pipeline) {
  return *static_cast<recorder*>(pipeline->backend_data);
}

std::string hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

// Streams whose close is logged, so that release order shows fclose too.
struct stream_cookie {
  // Not owned. The recorder has to outlive the stream, because closing the stream appends to its
  // log. Tests that assign a new recorder to rec keep the same address, so this pointer still
  // leads to the current log.
  recorder* owner;
  int fd;
};

// Zero means end of file, so a reader of a made-up descriptor sees an empty stream.
ssize_t cookie_read(void*, char*, size_t) {
  return 0;
}
// Claims that every byte was accepted and drops the data, so flushing such a stream on fclose
// succeeds without a real file behind it.
ssize_t cookie_write(void*, const char*, size_t size) {
  return static_cast<ssize_t>(size);
}
// Runs once, from fclose, and frees the cookie that logged_stream allocated. The log line
// therefore marks the exact point in the release order at which the stream was closed.
int cookie_close(void* cookie) {
  auto* c = static_cast<stream_cookie*>(cookie);
  c->owner->log.push_back("fclose(" + std::to_string(c->fd) + ")");
  delete c;
  return 0;
}

// Wraps a made-up descriptor in a real stdio stream through the glibc call fopencookie. The null
// entry is the seek function, so these streams cannot be positioned.
std::FILE* logged_stream(recorder& r, int fd, const char* mode) {
  cookie_io_functions_t io{cookie_read, cookie_write, nullptr, cookie_close};
  return fopencookie(new stream_cookie{&r, fd}, mode, io);
}

int rec_open(pex_pipeline* pipeline, const std::string& slot, std::string call, const char* name) {
  recorder& r = of(pipeline);
  bool empty_name = *name == '\0';
  // planned_to_fail stands first so that the call is counted even when the name is empty. An empty
  // name fails like a real open of "" would, with ENOENT, and that error replaces a planned one.
  if (r.planned_to_fail(slot) || empty_name) {
    if (empty_name) errno = ENOENT;
    r.log.push_back(call + "=-1");
    return -1;
  }
  int fd = r.next_fd++;
  r.log.push_back(call + "=" + std::to_string(fd));
  return fd;
}

int rec_open_write(pex_pipeline* pipeline, const char* name, int binary, int append) {
  return rec_open(pipeline, "open_write",
                  "open_write(" + of(pipeline).shown(name) + "," + std::to_string(binary) + "," +
                      std::to_string(append) + ")",
                  name);
}

// A descriptor below 100 and above 2 is a real one: the core made it itself
// (a temporary file) and hands it on to the back end like its own. It is
// logged as "tmp" and closed for real where the back end would close it.
bool real_fd(int fd) {
  // Examples: 1 is a standard descriptor, 7 is real, 100 is made up, and -1 is none of them. The
  // upper bound holds as long as the test process has fewer than 100 descriptors open, since the
  // kernel gives out the lowest free number.
  return fd > 2 && fd < 100;
}

// The number of a real descriptor depends on what else the process has open, so the log shows a
// fixed word for it and the expected lines stay stable.
std::string fd_text(int fd) {
  return real_fd(fd) ? "tmp" : std::to_string(fd);
}

// The descriptor passed in stays open on success and on failure; closing it after a failure is up
// to the caller, as the expected "close(100)" after a failed reopen shows. The reader handed back
// is a made-up number even when fd is real.
int rec_reopen_read(pex_pipeline* pipeline, int fd, const char* name, int binary) {
  recorder& r = of(pipeline);
  std::string call =
      "reopen_read(" + fd_text(fd) + "," + r.shown(name) + "," + std::to_string(binary) + ")";
  if (r.planned_to_fail("reopen_read")) {
    r.log.push_back(call + "=-1");
    return -1;
  }
  int made = r.next_fd++;
  r.log.push_back(call + "=" + std::to_string(made));
  return made;
}

// Logs what the core passed and starts nothing. Just the first argument and the first environment
// entry are shown, so a non-null environment needs at least one entry. close_fd is logged but not
// closed here: after "pipe(0)=100,101" the stage gets out=101 and close=100, and 100 goes on to be
// the next stage's input.
pid_t rec_exec_child(pex_pipeline* pipeline, int stage_flags, const char* program,
                     char* const* arguments, char* const* environment, const char* directory,
                     int in_fd, int out_fd, int err_fd, int close_fd, int* process_fd,
                     const char** error_message, int* error_number) {
  recorder& r = of(pipeline);
  *process_fd = -1;
  std::string call = "exec_child(" + hex(stage_flags) + "," + program + "," + arguments[0] +
                     (environment != nullptr ? std::string(",env=") + environment[0] : "") +
                     (directory != nullptr ? std::string(",dir=") + directory : "") +
                     ",in=" + fd_text(in_fd) + ",out=" + fd_text(out_fd) +
                     ",err=" + fd_text(err_fd) + ",close=" + std::to_string(close_fd) + ")";
  // errno is copied before the log line is built. A failed start leaves all three descriptors
  // open, so the closes that follow it in an expected log were made by the core.
  if (r.planned_to_fail("exec_child", error_message)) {
    *error_number = errno;
    r.log.push_back(call + "=-1");
    return -1;
  }
  // A successful start takes over the descriptors given to it. Real ones are closed for real to
  // keep the test process from leaking them; made-up numbers and 0 to 2 must not reach close.
  for (int fd : {in_fd, out_fd, err_fd})
    if (real_fd(fd)) close(fd);
  pid_t pid = r.next_pid++;
  r.log.push_back(call + "=" + std::to_string(pid));
  return pid;
}

int rec_close(pex_pipeline* pipeline, int fd) {
  of(pipeline).log.push_back("close(" + fd_text(fd) + ")");
  // Made-up numbers are merely logged, since the process holds no such descriptor.
  if (real_fd(fd)) close(fd);
  // A close may leave errno changed; callers that report an earlier error
  // must have kept it.
  errno = EINTR;
  return 0;
}

// Gives 1 for a stage that has ended, 0 for one that still runs and -1 for a planned failure,
// which is looked up before the running set. It returns at once whatever the time limit, so limits
// show up in the log but cost no time.
int rec_wait(pex_pipeline* pipeline, pid_t pid, int process_fd, int* status, pex_stage_time* times,
             int timeout_ms, const char** error_message, int* error_number) {
  recorder& r = of(pipeline);
  EXPECT_EQ(-1, process_fd) << "the recorder hands out no process descriptors";
  std::string call = "wait(" + std::to_string(pid) + ",times=" + (times != nullptr ? "1" : "0") +
                     ",timeout=" + std::to_string(timeout_ms) + ")";
  if (r.planned_to_fail("wait", error_message)) {
    *error_number = errno;
    r.log.push_back(call + "=-1");
    return -1;
  }
  if (r.running.count(pid) != 0) {
    // A wait without a time limit on a stage that never ends would hang.
    EXPECT_GE(timeout_ms, 0) << "an endless wait for " << pid;
    r.log.push_back(call + "=0");
    return 0;
  }
  *status = r.statuses[pid];
  // The process id doubles as the user seconds, so a test can tell whose times it got: 1003
  // seconds must have come from the stage with pid 1003.
  if (times != nullptr) *times = {static_cast<std::uint64_t>(pid), 1, 2, 3};
  r.log.push_back(call);
  return 1;
}

// Only a running stage is signalled; SIGKILL ends it, and so does SIGTERM
// unless it ignores that.
int rec_signal(pex_pipeline* pipeline, pid_t pid, int process_fd, int signal_number) {
  recorder& r = of(pipeline);
  EXPECT_EQ(-1, process_fd);
  // sigabbrev_np is a glibc function that gives the name without its prefix, so SIGTERM is logged
  // as TERM.
  std::string call = "signal(" + std::to_string(pid) + "," + sigabbrev_np(signal_number) + ")";
  if (r.running.count(pid) == 0) {
    r.log.push_back(call + "=0");
    return 0;
  }
  // Ending a stage takes it out of running and makes the signal number its wait status. The next
  // signal to it then reports 0, which is why expected logs show "signal(1001,TERM)" followed by
  // "signal(1001,CONT)=0".
  if (signal_number == SIGKILL || (signal_number == SIGTERM && r.ignoring_term.count(pid) == 0)) {
    r.running.erase(pid);
    r.statuses[pid] = signal_number;
  }
  r.log.push_back(call);
  return 1;
}

// The read end gets the lower number and the write end the next one, as in "pipe(0)=100,101". A
// planned failure leaves both fds and next_fd untouched, so later numbers do not shift.
int rec_pipe(pex_pipeline* pipeline, int* fds, int binary) {
  recorder& r = of(pipeline);
  std::string call = "pipe(" + std::to_string(binary) + ")";
  if (r.planned_to_fail("pipe")) {
    r.log.push_back(call + "=-1");
    return -1;
  }
  fds[0] = r.next_fd++;
  fds[1] = r.next_fd++;
  r.log.push_back(call + "=" + std::to_string(fds[0]) + "," + std::to_string(fds[1]));
  return 0;
}

// Shared by the two stream slots; the slot name serves both as the log text and as the key for
// planned failures. On failure the descriptor stays open and the caller has to close it.
std::FILE* rec_fdopen(pex_pipeline* pipeline, const char* slot, int fd, int binary,
                      const char* mode) {
  recorder& r = of(pipeline);
  std::string call = std::string(slot) + "(" + fd_text(fd) + "," + std::to_string(binary) + ")";
  if (r.planned_to_fail(slot)) {
    r.log.push_back(call + "=null");
    return nullptr;
  }
  r.log.push_back(call);
  // A real descriptor gets a real stream, so what a test writes to it does land in the temporary
  // file. A made-up one gets a stream whose close is logged.
  if (real_fd(fd)) return fdopen(fd, mode);
  return logged_stream(r, fd, mode);
}

std::FILE* rec_fdopenr(pex_pipeline* pipeline, int fd, int binary) {
  return rec_fdopen(pipeline, "fdopenr", fd, binary, "r");
}

std::FILE* rec_fdopenw(pex_pipeline* pipeline, int fd, int binary) {
  return rec_fdopen(pipeline, "fdopenw", fd, binary, "w");
}

// Notes which watched files still exist at this moment. An empty result proves that the core
// deleted them before it called this slot, which the log alone could not show.
void rec_cleanup(pex_pipeline* pipeline) {
  recorder& r = of(pipeline);
  r.log.push_back("cleanup");
  for (const std::string& name : r.watched)
    if (exists(name)) r.present_at_cleanup.push_back(name);
}

// Initialized by position, so the entries have to follow the member order of pex_backend_ops. The
// three signals at the end are the ones release sends to running stages, in that order.
const pex_backend_ops recording_ops = {rec_reopen_read, rec_open_write, rec_exec_child, rec_close,
                                       rec_wait,        rec_signal,     rec_pipe,       rec_fdopenr,
                                       rec_fdopenw,     rec_cleanup,    nullptr,        nullptr,
                                       SIGTERM,         SIGCONT,        SIGKILL};

// Equal to the table above except for a null cleanup slot, which shows that release copes with a
// back end that has none.
const pex_backend_ops recording_ops_without_cleanup = {
    rec_reopen_read, rec_open_write, rec_exec_child, rec_close,   rec_wait,
    rec_signal,      rec_pipe,       rec_fdopenr,    rec_fdopenw, nullptr,
    nullptr,         nullptr,        SIGTERM,        SIGCONT,     SIGKILL};

// One stage start: its flags and the names, where "$T" stands for the
// fixture's directory.
struct stage {
  int flags;
  const char* outname = nullptr;
  const char* errname = nullptr;
};

// Members are public so that the setup steps of case tables can use them.
class PexCore : public ::testing::Test {
 public:
  // Runs before the fixture's members are destroyed. That order matters because pex_free still
  // logs into rec and may use names that the pipeline borrowed.
  void TearDown() override { release(); }

  // Overwrites the pipeline pointer without freeing what it held, so a test that makes a second
  // pipeline calls release first.
  void make(int flags, const char* temp_base = nullptr,
            const pex_backend_ops* ops = &recording_ops) {
    pipeline =
        pex_init_common(flags, "prog", temp_base != nullptr ? expand(temp_base) : nullptr, ops);
    pipeline->backend_data = &rec;
  }

  // Clearing the pointer makes a second call harmless, so a test can release early to look at the
  // log and TearDown can still call this.
  void release() {
    if (pipeline != nullptr) pex_free(pipeline);
    pipeline = nullptr;
  }

  // "$T" expanded; the string lives as long as the fixture, as the pipeline
  // may borrow it.
  const char* expand(const char* text) {
    // Null stays null and records nothing. A deque is used because appending to it leaves the
    // addresses of earlier strings alone, while a growing vector would move them and break
    // pointers the pipeline still holds.
    if (text == nullptr) return nullptr;
    std::string s = text;
    if (s.compare(0, 2, "$T") == 0) s = dir.path() + s.substr(2);
    return names.emplace_back(s).c_str();
  }

  // Starts one stage with a fixed program and argument list. The result is null on success,
  // otherwise the message, and the error number goes to the error member.
  const char* run(const stage& s, char* const* environment = nullptr) {
    return pex_run_in_environment(pipeline, s.flags, "prog-x", args.get(), environment,
                                  expand(s.outname), expand(s.errname), &error);
  }

  // An ASSERT returns from this function alone, not from the test that called it. After a failed
  // setup stage the test is marked as failed but carries on.
  void run_ok(const stage& s) { ASSERT_EQ(nullptr, run(s)) << "setup stage failed"; }

  // mark is an earlier rec.log.size(). It has to be taken anew after the log is cleared or rec is
  // replaced, because it must not lie beyond the end of the log.
  log_lines log_from(std::size_t mark) const {
    return log_lines(rec.log.begin() + static_cast<std::ptrdiff_t>(mark), rec.log.end());
  }

  // Declared before rec on purpose: members are initialized in declaration order and rec takes its
  // path from here.
  test::scratch_dir dir;
  recorder rec{dir.path()};
  std::deque<std::string> names;
  test::argv_list args{"tool", "a"};
  pex_pipeline* pipeline = nullptr;
  // Starts with a number that no test expects, so a call that leaves it alone is noticed. The
  // "pipeline already complete" case, for instance, expects 0 and so proves that the 0 was stored.
  int error = -12345;
};

// No descriptor was closed twice: the fake never reuses a number, so a
// second close of one is a double close.
::testing::AssertionResult each_close_once(const log_lines& log) {
  // Counts whole log lines. Real descriptors are left out because the kernel reuses their numbers
  // and they all print as "close(tmp)". Stream closes do not match either, as their lines begin
  // with "fclose(".
  std::map<std::string, int> closes;
  for (const std::string& line : log)
    if (line.rfind("close(", 0) == 0 && line != "close(tmp)" && ++closes[line] > 1)
      return ::testing::AssertionFailure() << line << " twice";
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// What each stage start hands to the back end.

struct descriptor_case {
  const char* label;
  int pipeline_flags;
  const char* temp_base;
  std::vector<stage> stages;
  log_lines expected;
  // The descriptor the next stage would read: -1 once a final stage has taken the input, or the
  // read end of the last output pipe, 100 in the ErrorPipe case.
  int input_fd_after;
  int error_pipe_fd_after;
};

// GoogleTest finds this overload by its name and prints the label for a failing case; without it
// the struct would be shown as raw bytes.
void PrintTo(const descriptor_case& c, std::ostream* os) {
  *os << c.label;
}

class StageDescriptors : public PexCore, public ::testing::WithParamInterface<descriptor_case> {};

TEST_P(StageDescriptors, HandsTheseDescriptorsToTheBackEnd) {
  const descriptor_case& c = GetParam();
  make(c.pipeline_flags, c.temp_base);
  for (const stage& s : c.stages) run_ok(s);
  EXPECT_EQ(c.expected, rec.log);
  EXPECT_EQ(c.input_fd_after, pipeline->input_fd);
  EXPECT_EQ(c.error_pipe_fd_after, pipeline->error_pipe_fd);
  // This has to be an ASSERT, because the loop below indexes stages up to stage_count and compares
  // each pid with its start position.
  ASSERT_EQ(static_cast<int>(c.stages.size()), pipeline->stage_count);
  for (int i = 0; i < pipeline->stage_count; ++i) EXPECT_EQ(1000 + i, pipeline->stages[i].pid);
}

// Together with PEX_FINAL_STAGE this appears as 0x3b1 in the expected log. The opens of that stage
// show binary and append both as 1, while the file between the stages, opened by the earlier stage
// without these flags, shows 0 and 0.
const int all_binary_and_append = PEX_BINARY_STDIN | PEX_BINARY_STDOUT | PEX_APPEND_STDOUT |
                                  PEX_BINARY_STDERR | PEX_APPEND_STDERR;

// In file mode the writer gets the first descriptor and the next stage a second one made from it:
// 100 is written, 101 is read, and the writer is waited for before the reader starts. In pipe mode
// no wait lies between the stages, so they can run side by side. The descriptor numbers follow
// from the order of opens and pipes, so reordering those calls in the core changes these lines.
INSTANTIATE_TEST_SUITE_P(
    Pex, StageDescriptors,
    ::testing::Values(
        descriptor_case{"OneFinalStageInheritsEverything",
                        0,
                        nullptr,
                        {{PEX_FINAL_STAGE}},
                        {"exec_child(0x1,prog-x,tool,in=0,out=1,err=2,close=-1)=1000"},
                        -1,
                        -1},
        descriptor_case{"TemporaryFileFromBaseAndSuffix",
                        0,
                        "$T/base",
                        {{PEX_OUTNAME_SUFFIX, ".i"},
                         {PEX_FINAL_STAGE | all_binary_and_append, "$T/out", "$T/err"}},
                        {"open_write($T/base.i,0,0)=100", "reopen_read(100,$T/base.i,0)=101",
                         "exec_child(0x4,prog-x,tool,in=0,out=100,err=2,close=-1)=1000",
                         "wait(1000,times=0,timeout=-1)", "open_write($T/out,1,1)=102",
                         "open_write($T/err,1,1)=103",
                         "exec_child(0x3b1,prog-x,tool,in=101,out=102,err=103,close=-1)=1001"},
                        -1,
                        -1},
        descriptor_case{"CallerNamedFileBetweenStages",
                        0,
                        nullptr,
                        {{0, "$T/mid"}, {PEX_FINAL_STAGE}},
                        {"open_write($T/mid,0,0)=100", "reopen_read(100,$T/mid,0)=101",
                         "exec_child(0x0,prog-x,tool,in=0,out=100,err=2,close=-1)=1000",
                         "wait(1000,times=0,timeout=-1)",
                         "exec_child(0x1,prog-x,tool,in=101,out=1,err=2,close=-1)=1001"},
                        -1,
                        -1},
        descriptor_case{
            "ThreeStagesJoinedByPipesIgnoreOutname",
            PEX_PREFER_PIPES,
            nullptr,
            {{0, "$T/ignored"}, {PEX_BINARY_STDOUT}, {PEX_FINAL_STAGE}},
            {"pipe(0)=100,101", "exec_child(0x0,prog-x,tool,in=0,out=101,err=2,close=100)=1000",
             "pipe(1)=102,103", "exec_child(0x20,prog-x,tool,in=100,out=103,err=2,close=102)=1001",
             "exec_child(0x1,prog-x,tool,in=102,out=1,err=2,close=-1)=1002"},
            -1,
            -1},
        descriptor_case{"ErrorPipe",
                        PEX_PREFER_PIPES,
                        nullptr,
                        {{PEX_STDERR_TO_PIPE | PEX_BINARY_STDERR}},
                        {"pipe(0)=100,101", "pipe(1)=102,103",
                         "exec_child(0xc0,prog-x,tool,in=0,out=101,err=103,close=100)=1000"},
                        100,
                        102},
        descriptor_case{"FinalStageWithSuffixName",
                        0,
                        "$T/b",
                        {{PEX_FINAL_STAGE | PEX_OUTNAME_SUFFIX, ".out"}},
                        {"open_write($T/b.out,0,0)=100",
                         "exec_child(0x5,prog-x,tool,in=0,out=100,err=2,close=-1)=1000"},
                        -1,
                        -1},
        descriptor_case{"ErrorFileStillOpenedWithMergedStderr",
                        0,
                        nullptr,
                        {{PEX_FINAL_STAGE | PEX_MERGE_STDERR, nullptr, "$T/e"}},
                        {"open_write($T/e,0,0)=100",
                         "exec_child(0x9,prog-x,tool,in=0,out=1,err=100,close=-1)=1000"},
                        -1,
                        -1}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(PexCore, EnvironmentAndProgramGoToTheBackEndUnchanged) {
  make(0);
  test::argv_list environment{"ONE=1"};
  ASSERT_EQ(nullptr, run({PEX_FINAL_STAGE}, environment.get()));
  EXPECT_EQ(log_lines{"exec_child(0x1,prog-x,tool,env=ONE=1,in=0,out=1,err=2,close=-1)=1000"},
            rec.log);
}

// pex_run takes no environment, and the missing "env=" part in the log shows that the back end
// received a null pointer for it.
TEST_F(PexCore, PexRunPassesNoEnvironment) {
  make(0);
  ASSERT_EQ(nullptr,
            pex_run(pipeline, PEX_FINAL_STAGE, "prog-x", args.get(), nullptr, nullptr, &error));
  EXPECT_EQ(log_lines{"exec_child(0x1,prog-x,tool,in=0,out=1,err=2,close=-1)=1000"}, rec.log);
}

// Who owns the name of a file between stages, and whether release deletes it.
struct temp_name_case {
  const char* label;
  int pipeline_flags;
  stage first;
  int temp_count;
  // This field and the next are about the pointer itself. A copy with the same text counts as
  // different, because the question is who has to free the string.
  bool input_name_is_outname;
  bool input_name_is_recorded;
  int input_name_owned;
};

void PrintTo(const temp_name_case& c, std::ostream* os) {
  *os << c.label;
}

class TempNameOwnership : public PexCore, public ::testing::WithParamInterface<temp_name_case> {};

TEST_P(TempNameOwnership, RecordsTheNameAsDescribed) {
  const temp_name_case& c = GetParam();
  make(c.pipeline_flags, "$T/base");
  run_ok(c.first);
  // names holds the expanded base first and then the stage's outname, so the last entry is the
  // very pointer that was passed to the pipeline.
  const char* outname = names.size() > 1 ? names.back().c_str() : nullptr;
  EXPECT_EQ(c.temp_count, pipeline->temp_count);
  ASSERT_NE(nullptr, pipeline->input_name);
  EXPECT_EQ(c.input_name_is_outname, pipeline->input_name == outname);
  if (c.temp_count > 0) {
    EXPECT_STREQ(pipeline->input_name, pipeline->temp_names[0]);
    EXPECT_EQ(c.input_name_is_recorded, pipeline->input_name == pipeline->temp_names[0]);
  }
  EXPECT_EQ(c.input_name_owned, pipeline->input_name_owned);
}

// Each row has one owner for input_name: the caller, the list of temporary names, or the pipeline
// itself with the owned flag at 1. With PEX_KEEP_TEMPS nothing goes on the list, so a newly made
// name would have no owner without that flag. A caller's name is recorded as a copy, so the list
// can free its entries without touching the caller's string.
INSTANTIATE_TEST_SUITE_P(
    Pex, TempNameOwnership,
    ::testing::Values(
        temp_name_case{"CallerNameIsBorrowedAndACopyRecorded", 0, {0, "$T/mid"}, 1, true, false, 0},
        temp_name_case{"CallerNameKept", PEX_KEEP_TEMPS, {0, "$T/mid"}, 0, true, false, 0},
        temp_name_case{"NewNameBelongsToTheList", 0, {PEX_OUTNAME_SUFFIX, ".s"}, 1, false, true, 0},
        temp_name_case{
            "NewNameKeptIsOwned", PEX_KEEP_TEMPS, {PEX_OUTNAME_SUFFIX, ".s"}, 0, false, false, 1}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// Every failure of a stage start, its message, error number and what it leaves.

struct failure_case {
  const char* label;
  int pipeline_flags;
  const char* temp_base;
  std::vector<stage> before;
  std::vector<recorder::planned_failure> failures;
  stage failing;
  const char* message;
  int error_number;
  log_lines log_of_failing_start;
  // Looks at the pipeline after the failed start and before release, while the state that a next
  // call would meet is still there.
  std::function<void(const pex_pipeline*)> check_state;
};

void PrintTo(const failure_case& c, std::ostream* os) {
  *os << c.label;
}

class StageStartFailure : public PexCore, public ::testing::WithParamInterface<failure_case> {};

TEST_P(StageStartFailure, ReportsAndLeavesThisState) {
  const failure_case& c = GetParam();
  make(c.pipeline_flags, c.temp_base);
  for (const stage& s : c.before) run_ok(s);
  // Set after the setup stages, but the call counters run on. The OutputPipe case therefore plans
  // call 2 of "pipe", since its setup stage already made call 1.
  rec.failures = c.failures;
  const std::size_t mark = rec.log.size();
  const int stages_before = pipeline->stage_count;

  const char* message = run(c.failing);

  ASSERT_NE(nullptr, message);
  EXPECT_STREQ(c.message, message);
  EXPECT_EQ(c.error_number, error);
  EXPECT_EQ(c.log_of_failing_start, log_from(mark));
  EXPECT_EQ(stages_before, pipeline->stage_count) << "a failed start counts no stage";
  c.check_state(pipeline);
  // Released here rather than in TearDown so that the check below also covers the closes made by
  // pex_free. A descriptor closed by the failing start and left in the pipeline would show up as a
  // second close.
  release();
  EXPECT_TRUE(each_close_once(rec.log));
}

// The pattern is that a failing start closes the input it took and the write ends it made, and
// keeps the new read ends in the pipeline. In the exec_child case with pipes, 100 is the old
// input, 102,103 the output pipe and 104,105 the error pipe: 100, 103 and 105 are closed at once,
// while 102 and 104 stay until release.
INSTANTIATE_TEST_SUITE_P(
    Pex, StageStartFailure,
    ::testing::Values(
        failure_case{"WaitBeforeReadingTheFile",
                     0,
                     nullptr,
                     {{0, "$T/mid"}},
                     {{"wait", 1, ECHILD, "back end wait"}},
                     {PEX_FINAL_STAGE},
                     "back end wait",
                     ECHILD,
                     {"wait(1000,times=0,timeout=-1)=-1"},
                     [](const pex_pipeline* p) {
                       // The wait comes before the input is taken, so this failure alters neither
                       // the input name nor its descriptor, and the start could be tried again.
                       EXPECT_EQ(0, p->waited_count) << "the failed wait is made again later";
                       ASSERT_NE(nullptr, p->input_name);
                       EXPECT_EQ(101, p->input_fd) << "the file's reader stays the next input";
                     }},
        failure_case{"OpenTemporaryFileForTheNextStage",
                     0,
                     nullptr,
                     {},
                     {{"reopen_read", 1, EACCES, nullptr}},
                     {0, "$T/mid"},
                     "open temporary file",
                     EACCES,
                     {"open_write($T/mid,0,0)=100", "reopen_read(100,$T/mid,0)=-1", "close(100)"},
                     [](const pex_pipeline* p) {
                       // The output file had been opened when making its reader failed, so its
                       // name is already on the deletion list although it did not become the next
                       // input.
                       EXPECT_EQ(nullptr, p->input_name);
                       EXPECT_EQ(0, p->input_fd) << "the caller's input is still the next";
                       EXPECT_EQ(1, p->temp_count) << "the file is deleted at release";
                     }},
        failure_case{"PipelineAlreadyComplete",
                     0,
                     nullptr,
                     {{PEX_FINAL_STAGE}},
                     {},
                     {PEX_FINAL_STAGE, "$T/out"},
                     "pipeline already complete",
                     0,
                     {},
                     [](const pex_pipeline* p) { EXPECT_EQ(-1, p->input_fd); }},
        failure_case{"OpenFinalOutputFile",
                     PEX_PREFER_PIPES,
                     nullptr,
                     {{0}},
                     {{"open_write", 1, ENOSPC, nullptr}},
                     {PEX_FINAL_STAGE | PEX_APPEND_STDOUT, "$T/out"},
                     "open temporary output file",
                     ENOSPC,
                     {"open_write($T/out,0,1)=-1", "close(100)"},
                     [](const pex_pipeline* p) { EXPECT_EQ(-1, p->input_fd); }},
        failure_case{"SuffixWithoutTempBaseGivesAnEmptyName",
                     0,
                     nullptr,
                     {},
                     {},
                     {PEX_FINAL_STAGE | PEX_OUTNAME_SUFFIX, ".o"},
                     "open temporary output file",
                     ENOENT,
                     {"open_write(,0,0)=-1"},
                     [](const pex_pipeline* p) { EXPECT_EQ(-1, p->input_fd); }},
        failure_case{"OpenTemporaryOutputFileLeavesTheNameOnTheList",
                     0,
                     "$T/b",
                     {},
                     {{"open_write", 1, EMFILE, nullptr}},
                     {PEX_OUTNAME_SUFFIX, ".t"},
                     "open temporary output file",
                     EMFILE,
                     {"open_write($T/b.t,0,0)=-1"},
                     [](const pex_pipeline* p) {
                       // The name is put on the list before the open is tried, so a failed open
                       // leaves an entry behind for release.
                       EXPECT_EQ(nullptr, p->input_name);
                       ASSERT_EQ(1, p->temp_count);
                       EXPECT_TRUE(std::string(p->temp_names[0]).ends_with("/b.t"));
                     }},
        failure_case{"CouldNotCreateTemporaryFile",
                     0,
                     "$T/missing/b",
                     {{0, "$T/mid"}},
                     {},
                     {0},
                     "could not create temporary file",
                     ENOENT,
                     {"wait(1000,times=0,timeout=-1)", "close(101)"},
                     [](const pex_pipeline* p) {
                       EXPECT_EQ(nullptr, p->input_name);
                       EXPECT_EQ(-1, p->input_fd) << "the taken input is closed, not kept";
                     }},
        failure_case{"OutputPipe",
                     PEX_PREFER_PIPES,
                     nullptr,
                     {{0}},
                     {{"pipe", 2, EMFILE, nullptr}},
                     {0},
                     "pipe",
                     EMFILE,
                     {"pipe(0)=-1", "close(100)"},
                     // The closed read end is no longer the next input.
                     [](const pex_pipeline* p) { EXPECT_EQ(-1, p->input_fd); }},
        failure_case{"ErrorPipe",
                     0,
                     nullptr,
                     {},
                     {{"pipe", 1, ENFILE, nullptr}},
                     {PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, "$T/out"},
                     "pipe",
                     ENFILE,
                     {"open_write($T/out,0,0)=100", "pipe(0)=-1", "close(100)"},
                     [](const pex_pipeline* p) { EXPECT_EQ(-1, p->error_pipe_fd); }},
        failure_case{"ErrnameAndStderrToPipe",
                     PEX_PREFER_PIPES,
                     nullptr,
                     {{0}},
                     {},
                     {PEX_STDERR_TO_PIPE, nullptr, "$T/err"},
                     "both ERRNAME and PEX_STDERR_TO_PIPE specified.",
                     0,
                     {"pipe(0)=102,103", "close(100)", "close(103)"},
                     [](const pex_pipeline* p) {
                       // The output pipe is made before the two error options are compared, so its
                       // read end 102 is already the next input when the start fails. The old
                       // input 100 and the write end 103 are closed.
                       EXPECT_EQ(102, p->input_fd);
                       EXPECT_EQ(-1, p->error_pipe_fd);
                     }},
        failure_case{"UntakenErrorPipe",
                     PEX_PREFER_PIPES,
                     nullptr,
                     {{PEX_STDERR_TO_PIPE}},
                     {},
                     {PEX_FINAL_STAGE, "$T/out"},
                     "PEX_STDERR_TO_PIPE used in the middle of pipeline",
                     0,
                     {"open_write($T/out,0,0)=104", "close(100)", "close(104)"},
                     [](const pex_pipeline* p) {
                       EXPECT_EQ(102, p->error_pipe_fd);
                       EXPECT_EQ(-1, p->input_fd);
                     }},
        failure_case{"OpenErrorFile",
                     0,
                     nullptr,
                     {},
                     {{"open_write", 2, EISDIR, nullptr}},
                     {PEX_FINAL_STAGE | PEX_APPEND_STDERR | PEX_BINARY_STDERR, "$T/out", "$T/err"},
                     "open error file",
                     EISDIR,
                     {"open_write($T/out,0,0)=100", "open_write($T/err,1,1)=-1", "close(100)"},
                     [](const pex_pipeline*) {}},
        failure_case{"ExecChildClosesAllButTheErrorPipe",
                     PEX_PREFER_PIPES,
                     nullptr,
                     {{0}},
                     {{"exec_child", 2, ENOENT, "execvp"}},
                     {PEX_STDERR_TO_PIPE},
                     "execvp",
                     ENOENT,
                     {"pipe(0)=102,103", "pipe(0)=104,105",
                      "exec_child(0x40,prog-x,tool,in=100,out=103,err=105,close=102)=-1",
                      "close(100)", "close(103)", "close(105)"},
                     [](const pex_pipeline* p) {
                       EXPECT_EQ(104, p->error_pipe_fd);
                       EXPECT_EQ(102, p->input_fd);
                     }},
        failure_case{"ExecChildLeavesStandardDescriptors",
                     0,
                     nullptr,
                     {},
                     {{"exec_child", 1, EAGAIN, "vfork"}},
                     {PEX_FINAL_STAGE},
                     "vfork",
                     EAGAIN,
                     {"exec_child(0x1,prog-x,tool,in=0,out=1,err=2,close=-1)=-1"},
                     [](const pex_pipeline* p) { EXPECT_EQ(nullptr, p->stages); }}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// Temporary names.

struct temp_file_case {
  const char* label;
  const char* name;
  int stage_flags;
  const char* temp_base;  // "$T" or "$TMP" prefixed
  // given_pointer expects the caller's own pointer back, exact a joined name with no file made,
  // unique a newly created file, and none a null result with nothing left in either directory.
  enum { given_pointer, exact, unique, none } kind;
  const char* expected;         // exact: the name; unique: what precedes the six characters
  const char* expected_suffix;  // unique: what follows them
};

void PrintTo(const temp_file_case& c, std::ostream* os) {
  *os << c.label;
}

class TempFile : public PexCore, public ::testing::WithParamInterface<temp_file_case> {};

TEST_P(TempFile, NamesTheFileAsDescribed) {
  const temp_file_case& c = GetParam();
  const std::string tmpdir = choose_tmpdir();
  auto resolve = [&](const char* text) -> std::string {
    std::string s = text;
    // "$TMP" has to be tested first, because such a text also begins with "$T" and would otherwise
    // be placed in the scratch directory. The rest is appended as it stands, so "$TMPcc" fits when
    // the chosen directory ends in a separator.
    if (s.compare(0, 4, "$TMP") == 0) return tmpdir + s.substr(4);
    if (s.compare(0, 2, "$T") == 0) return dir.path() + s.substr(2);
    return s;
  };
  make(0, c.temp_base);
  // Both directories are listed before the call, so the none case can show that a failed attempt
  // left no file in either of them.
  const std::vector<std::string> tmpdir_before = test::list_dir(tmpdir);
  const std::vector<std::string> dir_before = test::list_dir(dir.path());

  const pex_file_name made = temp_file(pipeline, c.stage_flags, c.name);
  char* result = made.text;
  // The flag is set for the none case too, where the text is null; the free at the end accepts
  // that.
  EXPECT_EQ(c.kind != temp_file_case::given_pointer, made.owned) << "owned unless borrowed";

  switch (c.kind) {
    case temp_file_case::given_pointer:
      // Compares the two pointers, not the text: the name must come back uncopied.
      EXPECT_EQ(c.name, result);
      break;
    case temp_file_case::exact:
      ASSERT_NE(nullptr, result);
      EXPECT_EQ(resolve(c.expected), result);
      EXPECT_FALSE(exists(result)) << "this row creates no file";
      break;
    case temp_file_case::unique: {
      ASSERT_NE(nullptr, result);
      const std::string head = resolve(c.expected);
      const std::string text = result;
      // The length is that of the fixed head, six generated characters and the suffix. For base
      // "$T/tb" with no suffix that means the resolved base plus 6.
      EXPECT_EQ(head.size() + 6 + std::strlen(c.expected_suffix), text.size()) << text;
      EXPECT_EQ(head, text.substr(0, head.size()));
      EXPECT_TRUE(text.ends_with(c.expected_suffix)) << text;
      // The search starts behind the head because the head may hold X characters itself, as in the
      // row with five of them. Finding six after it would mean that the template was not filled
      // in.
      EXPECT_EQ(std::string::npos, text.find("XXXXXX", head.size())) << text;
      EXPECT_TRUE(exists(text)) << "the file is created";
      if (pipeline->temp_base != nullptr) {
        // The base belongs to the pipeline and serves for further names, so the generated name has
        // to be a string of its own.
        EXPECT_NE(pipeline->temp_base, result) << "a copy, not the base itself";
      }
      std::remove(result);
      break;
    }
    case temp_file_case::none:
      EXPECT_EQ(nullptr, result);
      EXPECT_EQ(tmpdir_before, test::list_dir(tmpdir));
      EXPECT_EQ(dir_before, test::list_dir(dir.path()));
      break;
  }
  if (made.owned) std::free(result);
}

// Six X at the end of the base are the template itself, so "$T/tbXXXXXX" and "$T/tb" both give
// "tb" and six characters. Five X do not count as a template: all five stay and six more
// characters follow, 11 after the slash.
INSTANTIATE_TEST_SUITE_P(
    Pex, TempFile,
    ::testing::Values(temp_file_case{"SuffixJoinedToTempBase", ".o", PEX_OUTNAME_SUFFIX, "$T/base",
                                     temp_file_case::exact, "$T/base.o", ""},
                      temp_file_case{"SuffixWithoutTempBaseMakesAFile", ".s", PEX_OUTNAME_SUFFIX,
                                     nullptr, temp_file_case::unique, "$TMPcc", ".s"},
                      temp_file_case{"NameWithoutSuffixFlagIsUsedAsGiven", "given", 0, "$T/base",
                                     temp_file_case::given_pointer, nullptr, nullptr},
                      temp_file_case{"NameWithoutSuffixFlagOrBase", "given", 0, nullptr,
                                     temp_file_case::given_pointer, nullptr, nullptr},
                      temp_file_case{"NoNameNoBase", nullptr, PEX_OUTNAME_SUFFIX, nullptr,
                                     temp_file_case::unique, "$TMPcc", ""},
                      temp_file_case{"BaseEndingInSixXIsTheTemplate", nullptr, 0, "$T/tbXXXXXX",
                                     temp_file_case::unique, "$T/tb", ""},
                      temp_file_case{"BaseOfOnlySixX", nullptr, 0, "$T/XXXXXX",
                                     temp_file_case::unique, "$T/", ""},
                      temp_file_case{"OtherBaseGetsSixX", nullptr, 0, "$T/tb",
                                     temp_file_case::unique, "$T/tb", ""},
                      temp_file_case{"FiveXGetSixMore", nullptr, PEX_OUTNAME_SUFFIX, "$T/XXXXX",
                                     temp_file_case::unique, "$T/XXXXX", ""},
                      temp_file_case{"BaseInAMissingDirectory", nullptr, 0, "$T/missing/tb",
                                     temp_file_case::none, nullptr, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// First-stage input.

TEST_F(PexCore, InputFileIsClosedBeforeTheFirstStageReadsIt) {
  make(0);
  const char* name = expand("$T/in");
  std::FILE* input = pex_input_file(pipeline, 0, name);
  ASSERT_NE(nullptr, input);
  // The same pointer, not a copy: the caller's name is borrowed, so it has to stay valid while the
  // pipeline refers to it.
  EXPECT_EQ(name, pipeline->input_name);
  EXPECT_EQ(0, pipeline->input_name_owned);
  std::fputs("first stage input", input);

  ASSERT_EQ(nullptr, run({PEX_FINAL_STAGE | PEX_BINARY_STDIN}));
  // The stage reads the file through a descriptor made from the open that
  // created it, never by its name again.
  EXPECT_EQ(
      (log_lines{"open_write($T/in,0,0)=100", "reopen_read(100,$T/in,0)=101", "fdopenw(100,0)",
                 "fclose(100)", "exec_child(0x11,prog-x,tool,in=101,out=1,err=2,close=-1)=1000"}),
      rec.log);
  EXPECT_EQ(0, pipeline->temp_count) << "a file the caller named is never deleted at release";
}

// The file the pipeline makes for the caller's input holds the caller's data:
// it is written through the descriptor that made it and deleted at release
// like every other temporary file, unless PEX_KEEP_TEMPS is set.
TEST_F(PexCore, InputFileWithoutNameIsATemporaryFileDeletedAtRelease) {
  for (int flags : {0, static_cast<int>(PEX_KEEP_TEMPS)}) {
    SCOPED_TRACE(flags == 0 ? "deleted" : "kept");
    release();
    // Assigned after the release, because freeing the old pipeline still logs into this recorder,
    // and before make, so that the log starts empty and descriptors start at 100 again.
    rec = recorder{dir.path()};
    make(flags);
    std::FILE* input = pex_input_file(pipeline, PEX_BINARY_STDOUT, nullptr);
    ASSERT_NE(nullptr, input);
    // A copy is needed, since the stage start drops input_name and the string behind the pointer
    // may be freed.
    const std::string name = pipeline->input_name;
    EXPECT_EQ(0u, name.find(choose_tmpdir()));
    EXPECT_EQ(flags == 0 ? 0 : 1, pipeline->input_name_owned);
    EXPECT_EQ(flags == 0 ? 1 : 0, pipeline->temp_count);
    std::fputs("private data", input);
    // Starting the stage closes the input stream, which flushes it. That is why the file can be
    // read back with its full contents below.
    ASSERT_EQ(nullptr, run({PEX_FINAL_STAGE}));
    EXPECT_EQ(nullptr, pipeline->input_name);
    EXPECT_EQ("private data", read_file(name));
    ASSERT_LE(2u, rec.log.size());
    EXPECT_EQ("reopen_read(tmp," + name + ",1)=100", rec.log[0]);
    EXPECT_EQ("fdopenw(tmp,1)", rec.log[1]);
    release();
    EXPECT_EQ(flags != 0, exists(name));
    std::remove(name.c_str());
  }
}

TEST_F(PexCore, InputFileThatCannotBeOpenedChangesNothing) {
  make(0);
  const char* name = expand("$T");  // a directory where a file is wanted
  // The recorder opens nothing itself, so the error that a directory would cause has to be
  // planned.
  rec.failures = {{"open_write", 1, EISDIR, nullptr}};
  errno = 0;
  EXPECT_EQ(nullptr, pex_input_file(pipeline, 0, name));
  EXPECT_EQ(EISDIR, errno);
  EXPECT_EQ(dir.path(), name);
  EXPECT_EQ(nullptr, pipeline->input_name);
  EXPECT_EQ(nullptr, pipeline->input_stream);
  ASSERT_EQ(nullptr, run({PEX_FINAL_STAGE}));
  EXPECT_EQ((log_lines{"open_write($T,0,0)=-1",
                       "exec_child(0x1,prog-x,tool,in=0,out=1,err=2,close=-1)=1000"}),
            rec.log);
}

TEST_F(PexCore, InputFileWhoseStreamCannotBeMadeIsClosedAndItsMadeFileRemoved) {
  struct {
    bool named;
    const char* failing_slot;
    log_lines expected;  // "$N" stands for the name made here
  } const cases[] = {
      {true,
       "fdopenw",
       {"open_write($T/in,0,0)=100", "reopen_read(100,$T/in,0)=101", "fdopenw(100,0)=null",
        "close(101)", "close(100)"}},
      {false,
       "fdopenw",
       {"reopen_read(tmp,$N,0)=100", "fdopenw(tmp,0)=null", "close(100)", "close(tmp)"}},
      {true,
       "reopen_read",
       {"open_write($T/in,0,0)=100", "reopen_read(100,$T/in,0)=-1", "close(100)"}},
      {false, "reopen_read", {"reopen_read(tmp,$N,0)=-1", "close(tmp)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.named ? "caller's name, " : "name made here, ") + c.failing_slot);
    release();
    rec = recorder{dir.path()};
    make(0);
    // The file made for an unnamed input lies in the shared temporary directory, so equal listings
    // before and after prove that the failure removed it.
    const std::vector<std::string> tmp_before = test::list_dir(choose_tmpdir());
    rec.failures = {{c.failing_slot, 1, EMFILE, nullptr}};
    errno = 0;
    EXPECT_EQ(nullptr, pex_input_file(pipeline, 0, c.named ? expand("$T/in") : nullptr));
    // rec_close sets errno to EINTR, so this holds only if the core saved the first error before
    // closing the descriptors.
    EXPECT_EQ(EMFILE, errno);
    log_lines log = rec.log;
    // Cuts out the generated name so the line can be compared: in "reopen_read(tmp,NAME,0)=100" it
    // lies between the first comma and the last ",0)". The test on the bounds guards against a log
    // line of another shape.
    if (!c.named && !log.empty()) {
      // The name made here, in the chosen temporary directory.
      const std::size_t from = log[0].find(',') + 1, to = log[0].rfind(",0)");
      if (from < to) log[0].replace(from, to - from, "$N");
    }
    EXPECT_EQ(c.expected, log);
    EXPECT_EQ(tmp_before, test::list_dir(choose_tmpdir()));
    EXPECT_EQ(nullptr, pipeline->input_name);
    EXPECT_EQ(0, pipeline->input_fd);
  }
}

TEST_F(PexCore, InputPipeFeedsTheFirstStage) {
  make(PEX_PREFER_PIPES);
  // Any nonzero binary value is passed on as 1, which is why the log below shows "pipe(1)" and
  // "fdopenw(101,1)" for the 7 given here.
  std::FILE* input = pex_input_pipe(pipeline, 7);
  ASSERT_NE(nullptr, input);
  EXPECT_EQ(100, pipeline->input_fd);
  // The caller closes the write end itself. With a real pipe the stage would see no end of file as
  // long as that end stayed open.
  std::fclose(input);
  ASSERT_EQ(nullptr, run({PEX_FINAL_STAGE}));
  EXPECT_EQ((log_lines{"pipe(1)=100,101", "fdopenw(101,1)", "fclose(101)",
                       "exec_child(0x1,prog-x,tool,in=100,out=1,err=2,close=-1)=1000"}),
            rec.log);
}

TEST_F(PexCore, InputPipeFailures) {
  struct {
    const char* label;
    recorder::planned_failure failure;
    log_lines expected;
  } const cases[] = {
      {"pipe", {"pipe", 1, EMFILE, nullptr}, {"pipe(0)=-1"}},
      // Both ends are closed, read end first, and the stream's errno survives.
      {"fdopenw",
       {"fdopenw", 1, EMFILE, nullptr},
       {"pipe(0)=100,101", "fdopenw(101,0)=null", "close(100)", "close(101)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Local to this round, so the pipeline that points to it has to be freed before the block
    // ends.
    recorder fresh{dir.path()};
    fresh.failures = {c.failure};
    pex_pipeline* p = pex_init_common(PEX_PREFER_PIPES, "prog", nullptr, &recording_ops);
    p->backend_data = &fresh;
    errno = 0;
    EXPECT_EQ(nullptr, pex_input_pipe(p, 0));
    EXPECT_EQ(EMFILE, errno);
    EXPECT_EQ(0, p->input_fd);
    EXPECT_EQ(c.expected, fresh.log);
    pex_free(p);
  }
}

TEST_F(PexCore, InputCallsOutOfOrderGiveEinval) {
  struct {
    const char* label;
    int pipeline_flags;
    std::function<void(PexCore&)> setup;
    bool pipe_call;
  } const cases[] = {
      {"input file after a stage", 0,
       [](PexCore& t) {
         t.run_ok({0, "$T/mid"});
       },
       false},
      {"input file after an input pipe", PEX_PREFER_PIPES,
       [](PexCore& t) { std::fclose(pex_input_pipe(t.pipeline, 0)); }, false},
      {"input file twice", 0,
       [](PexCore& t) { ASSERT_NE(nullptr, pex_input_file(t.pipeline, 0, t.expand("$T/a"))); },
       false},
      {"input pipe in temporary-file mode", 0, [](PexCore&) {}, true},
      {"input pipe after a stage", PEX_PREFER_PIPES, [](PexCore& t) { t.run_ok({0}); }, true},
      {"input pipe after an input file", PEX_PREFER_PIPES,
       [](PexCore& t) { ASSERT_NE(nullptr, pex_input_file(t.pipeline, 0, t.expand("$T/a"))); },
       true},
      {"input pipe twice", PEX_PREFER_PIPES,
       [](PexCore& t) { std::fclose(pex_input_pipe(t.pipeline, 0)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    release();
    rec.log.clear();
    make(c.pipeline_flags);
    // Brings the pipeline into a state in which a further input call is out of order. The setup
    // may log lines of its own, so the mark is taken after it.
    c.setup(*this);
    const std::size_t mark = rec.log.size();
    errno = 0;
    std::FILE* stream =
        c.pipe_call ? pex_input_pipe(pipeline, 0) : pex_input_file(pipeline, 0, expand("$T/b"));
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(EINVAL, errno);
    // The empty log shows that the refusal comes before the first back end call, so there is no
    // descriptor or file to undo.
    EXPECT_EQ(log_lines{}, log_from(mark));
    EXPECT_FALSE(exists(dir / "b"));
  }
}

// ---------------------------------------------------------------------------
// The wait pass.

TEST_F(PexCore, WaitPassGoesOnAfterAFailedWaitAndLeavesThatStageForTheNext) {
  make(PEX_PREFER_PIPES | PEX_TIME_STAGES);
  for (int i = 0; i < 4; ++i) run_ok({0});
  rec.statuses = {{1000, 0x100}, {1001, 0x200}, {1002, 9}, {1003, 0x300}};
  // Waits 2 and 3 belong to pids 1001 and 1002. The pass still reaches 1003, and of the two
  // failures the later one is reported.
  rec.failures = {{"wait", 2, ECHILD, "first failure"}, {"wait", 3, EIO, "last failure"}};
  const std::size_t mark = rec.log.size();

  const char* message = nullptr;
  int error_number = 0;
  EXPECT_EQ(0, pex_get_status_and_time(pipeline, &message, &error_number));

  EXPECT_EQ((log_lines{"wait(1000,times=1,timeout=-1)", "wait(1001,times=1,timeout=-1)=-1",
                       "wait(1002,times=1,timeout=-1)=-1", "wait(1003,times=1,timeout=-1)"}),
            log_from(mark));
  EXPECT_STREQ("last failure", message);
  EXPECT_EQ(EIO, error_number);
  // waited_count is the length of the finished run at the front, not the number of stages reaped.
  // Stages 0 and 3 are both done here, but stage 1 stops the count at 1.
  EXPECT_EQ(1, pipeline->waited_count) << "only the stages before the first failure";
  EXPECT_EQ(0x100, pipeline->stages[0].status);
  EXPECT_EQ(0x300, pipeline->stages[3].status);
  EXPECT_EQ(1000u, pipeline->stages[0].times.user_sec);
  EXPECT_EQ(1003u, pipeline->stages[3].times.user_sec);
  // The next pass waits only for the two that failed, never again for a
  // stage already reaped; one fails again, and nothing is copied.
  int statuses[4] = {-1, -1, -1, -1};
  // The first pass made waits 1 to 4, so number 5 is the repeated wait for 1001. Wait 6, for 1002,
  // succeeds.
  rec.failures = {{"wait", 5, ECHILD, "again"}};
  std::size_t next = rec.log.size();
  EXPECT_EQ(0, pex_get_status(pipeline, 4, statuses));
  EXPECT_EQ((log_lines{"wait(1001,times=1,timeout=-1)=-1", "wait(1002,times=1,timeout=-1)"}),
            log_from(next));
  EXPECT_EQ(-1, statuses[0]) << "nothing copied while a stage is unwaited";

  next = rec.log.size();
  EXPECT_EQ(1, pex_get_status(pipeline, 4, statuses));
  EXPECT_EQ(log_lines{"wait(1001,times=1,timeout=-1)"}, log_from(next));
  EXPECT_EQ(4, pipeline->waited_count);
  EXPECT_EQ((std::vector<int>{0x100, 0x200, 9, 0x300}), std::vector<int>(statuses, statuses + 4));
}

TEST_F(PexCore, WaitPassWaitsOnlyForNewStages) {
  make(PEX_PREFER_PIPES);
  const char* message = nullptr;
  int error_number = 0;
  // Without stages the pass succeeds and makes no back end call.
  EXPECT_EQ(1, pex_get_status_and_time(pipeline, &message, &error_number));
  EXPECT_EQ(nullptr, pipeline->stages) << "nothing to wait for allocates nothing";

  run_ok({0});
  run_ok({0});
  rec.statuses = {{1000, 0x100}, {1001, 0x200}, {1002, 0x300}};
  EXPECT_EQ(1, pex_get_status_and_time(pipeline, &message, &error_number));
  // Repeating the pass makes no new wait. The final stage is then the single one left, as the one
  // line after the mark shows.
  EXPECT_EQ(1, pex_get_status_and_time(pipeline, &message, &error_number));
  run_ok({PEX_FINAL_STAGE});
  const std::size_t mark = rec.log.size();
  EXPECT_EQ(1, pex_get_status_and_time(pipeline, &message, &error_number));

  EXPECT_EQ(log_lines{"wait(1002,times=0,timeout=-1)"}, log_from(mark));
  EXPECT_EQ(3, pipeline->waited_count);
  // PEX_TIME_STAGES was not given, so the back end got a null pointer for the times and none were
  // taken.
  EXPECT_EQ(0, pipeline->times_taken);
  EXPECT_EQ(0x100, pipeline->stages[0].status);
  EXPECT_EQ(0x300, pipeline->stages[2].status);
}

// ---------------------------------------------------------------------------
// Release.

struct release_case {
  const char* label;
  int pipeline_flags;
  std::function<void(PexCore&)> setup;
  log_lines expected;
};

void PrintTo(const release_case& c, std::ostream* os) {
  *os << c.label;
}

class ReleaseOrder : public PexCore, public ::testing::WithParamInterface<release_case> {};

TEST_P(ReleaseOrder, ReleasesInThisOrder) {
  const release_case& c = GetParam();
  // Every case gets a base for temporary names; the ones that use pipes make no file from it.
  make(c.pipeline_flags, "$T/b");
  c.setup(*this);
  const std::size_t mark = rec.log.size();
  release();
  EXPECT_EQ(c.expected, log_from(mark));
}

// In the first case stage one makes pipes 100,101 and 102,103, and stage two makes 104,105 and
// 106,107. The error stream sits on 102, and the last stage's 104 and 106 are unread. All readers
// are closed before the first wait, because a child blocked on a full pipe gets SIGPIPE or EPIPE
// once its reader is gone and need not be waited for in vain.
INSTANTIATE_TEST_SUITE_P(
    Pex, ReleaseOrder,
    ::testing::Values(
        release_case{"UnreadPipesThenStreamsThenWaits",
                     PEX_PREFER_PIPES | PEX_TIME_STAGES,
                     [](PexCore& core) {
                       core.run_ok({PEX_STDERR_TO_PIPE});
                       ASSERT_NE(nullptr, pex_read_err(core.pipeline, 0));
                       core.run_ok({PEX_STDERR_TO_PIPE});
                     },
                     {"close(104)", "close(106)", "fclose(102)", "wait(1000,times=0,timeout=0)",
                      "wait(1001,times=0,timeout=0)", "cleanup"}},
        release_case{"OutputStreamBeforeErrorStream",
                     PEX_PREFER_PIPES,
                     [](PexCore& core) {
                       core.run_ok({PEX_STDERR_TO_PIPE});
                       ASSERT_NE(nullptr, pex_read_err(core.pipeline, 1));
                       ASSERT_NE(nullptr, pex_read_output(core.pipeline, 1));
                     },
                     {"fclose(100)", "fclose(102)", "wait(1000,times=0,timeout=0)", "cleanup"}},
        release_case{"InputPipeThatNoStageTook",
                     PEX_PREFER_PIPES,
                     [](PexCore& core) { std::fclose(pex_input_pipe(core.pipeline, 0)); },
                     {"close(100)", "cleanup"}},
        release_case{"StagesStartedAfterAWaitPassAreEndedToo",
                     PEX_TIME_STAGES,
                     [](PexCore& core) {
                       // Starting the second stage already waits for this one in file mode, so
                       // release has just pid 1001 left to end.
                       core.run_ok({PEX_OUTNAME_SUFFIX, ".1"});
                       core.run_ok({PEX_FINAL_STAGE});
                     },
                     {"wait(1001,times=0,timeout=0)", "cleanup"}},
        release_case{"NothingLeftToWaitFor",
                     0,
                     [](PexCore& core) {
                       core.run_ok({PEX_FINAL_STAGE});
                       int status;
                       ASSERT_EQ(1, pex_get_status(core.pipeline, 1, &status));
                     },
                     {"cleanup"}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The log with each wait's time limit that is within 50 ms below `grace`
// written as `grace` itself. The waits of one pass share one deadline on the
// real monotonic clock, so a wait may get a millisecond less than the whole
// grace when the clock moves on between the deadline and the wait; more than
// the grace stays as it is and fails the comparison.
log_lines with_grace_waits_as(log_lines log, int grace) {
  const std::string key = "timeout=";
  for (std::string& line : log) {
    // Lines without a time limit pass through unchanged, and at most the first limit in a line is
    // replaced.
    std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    std::size_t end = line.find(')', at);
    if (end == std::string::npos) continue;
    const int timeout = std::stoi(line.substr(at, end - at));
    // With grace 250, limits from 200 to 250 become 250, while 199, 251, 0 and -1 stay as they
    // are. The grace has to be above 50, or the limits 0 and -1, which have meanings of their own,
    // would fall into the window.
    if (timeout >= grace - 50 && timeout <= grace)
      line.replace(at, end - at, std::to_string(grace));
  }
  return log;
}

// How release ends stages that still run: SIGTERM and SIGCONT to those that
// run, a wait bounded by the stop grace, SIGKILL to what is left, then an
// unbounded wait only for stages that were killed.
TEST_F(PexCore, ReleaseStopsRunningStagesWithinTheGraceThenKills) {
  struct stop_case {
    const char* label;
    std::set<pid_t> running, ignoring_term;
    std::vector<recorder::planned_failure> failures;
    log_lines expected;
  } const cases[] = {
      {"every stage had ended",
       {},
       {},
       {},
       {"wait(1000,times=0,timeout=0)", "wait(1001,times=0,timeout=0)", "cleanup"}},
      {"a running stage ends on SIGTERM",
       {1001},
       {},
       {},
       {"wait(1000,times=0,timeout=0)", "wait(1001,times=0,timeout=0)=0", "signal(1001,TERM)",
        "signal(1001,CONT)=0", "wait(1001,times=0,timeout=250)", "cleanup"}},
      {"a stage that ignores SIGTERM is killed after the grace",
       {1000, 1001},
       {1000},
       {},
       {"wait(1000,times=0,timeout=0)=0", "wait(1001,times=0,timeout=0)=0", "signal(1000,TERM)",
        "signal(1001,TERM)", "signal(1000,CONT)", "signal(1001,CONT)=0",
        "wait(1000,times=0,timeout=250)=0", "wait(1001,times=0,timeout=250)", "signal(1000,KILL)",
        "wait(1000,times=0,timeout=-1)", "cleanup"}},
      {"a stage someone else reaped is given up without blocking",
       {},
       {},
       {{"wait", 1, ECHILD, "wait"},
        {"wait", 2, ECHILD, "wait"},
        {"wait", 3, ECHILD, "wait"},
        {"wait", 4, ECHILD, "wait"}},
       {"wait(1000,times=0,timeout=0)=-1", "wait(1001,times=0,timeout=0)=-1", "signal(1000,TERM)=0",
        "signal(1001,TERM)=0", "signal(1000,KILL)=0", "signal(1001,KILL)=0",
        "wait(1000,times=0,timeout=0)=-1", "wait(1001,times=0,timeout=0)=-1", "cleanup"}},
  };
  // Third case: both polls give 0, both stages get SIGTERM, and 1001 ends, so its SIGCONT reports
  // 0. Pid 1000 outlasts the bounded wait, is killed and is then waited for without a limit.
  // Fourth case: no signal reaches a stage, so the bounded waits are left out and the last waits
  // use limit 0; a wait without a limit could hang there.
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.label);
    release();
    rec = recorder{dir.path()};
    // Although the pipeline times its stages, the expected waits all show times=0: release asks
    // for no times, since nobody could read them afterwards.
    make(PEX_PREFER_PIPES | PEX_TIME_STAGES);
    run_ok({0});
    run_ok({PEX_FINAL_STAGE});
    pex_set_stop_grace(pipeline, 250);
    rec.running = c.running;
    rec.ignoring_term = c.ignoring_term;
    rec.failures = c.failures;
    // The setup stages have already been counted, so the counters are emptied to make the planned
    // wait numbers start with the release.
    rec.calls.clear();
    const std::size_t mark = rec.log.size();
    release();
    // The pipe's read end is closed before the stages are ended.
    log_lines log = log_from(mark);
    ASSERT_FALSE(log.empty());
    if (log.front() == "close(100)") log.erase(log.begin());
    EXPECT_EQ(c.expected, with_grace_waits_as(log, 250));
  }
}

TEST_F(PexCore, StopGraceHasADefaultAndNoNegativeValue) {
  make(0);
  EXPECT_EQ(PEX_DEFAULT_STOP_GRACE_MS, pipeline->stop_grace_ms);
  EXPECT_GE(PEX_DEFAULT_STOP_GRACE_MS, 1000);
  EXPECT_LE(PEX_DEFAULT_STOP_GRACE_MS, 2000);
  // Negative values become 0, which means no time to stop. Passed on as a wait limit, a negative
  // number would mean waiting forever.
  pex_set_stop_grace(pipeline, -5);
  EXPECT_EQ(0, pipeline->stop_grace_ms);
}

// pex_signal reaches only the stages not yet waited for that still run, and
// counts them.
TEST_F(PexCore, SignalReachesOnlyUnwaitedRunningStages) {
  make(PEX_PREFER_PIPES);
  run_ok({0});
  run_ok({0});
  run_ok({PEX_FINAL_STAGE});
  rec.running = {1001, 1002};
  // Both stages have to survive the SIGTERM below, or the later calls would find nothing to
  // signal.
  rec.ignoring_term = {1001, 1002};
  EXPECT_EQ(0, pex_wait_timeout(pipeline, 0)) << "two stages run on";
  EXPECT_EQ(1, pipeline->waited_count);
  const std::size_t mark = rec.log.size();
  EXPECT_EQ(2, pex_signal(pipeline, SIGTERM));
  EXPECT_EQ((log_lines{"signal(1001,TERM)", "signal(1002,TERM)"}), log_from(mark));
  rec.running.erase(1002);
  // Pid 1002 has ended but has not been waited for. It is still tried, but its 0 result keeps it
  // out of the count.
  EXPECT_EQ(1, pex_signal(pipeline, SIGUSR1));
  rec.running.clear();
  EXPECT_EQ(0, pex_signal(pipeline, SIGUSR1));
}

// A timed wait shares one deadline among the stages, reaps what has ended
// even after the time ran out, and never loses a status.
TEST_F(PexCore, WaitTimeoutReapsWhatEndedAndKeepsTheRest) {
  make(PEX_PREFER_PIPES | PEX_TIME_STAGES);
  run_ok({0});
  run_ok({0});
  run_ok({PEX_FINAL_STAGE});
  rec.running = {1000};
  rec.statuses = {{1000, 0x100}, {1001, 0x200}, {1002, 0x300}};
  std::size_t mark = rec.log.size();
  EXPECT_EQ(0, pex_wait_timeout(pipeline, 0));
  EXPECT_EQ((log_lines{"wait(1000,times=1,timeout=0)=0", "wait(1001,times=1,timeout=0)",
                       "wait(1002,times=1,timeout=0)"}),
            log_from(mark));
  // Stages 1001 and 1002 are reaped by now, but the count covers an unbroken run from the first
  // stage, so it stays 0.
  EXPECT_EQ(0, pipeline->waited_count) << "the first stage still runs";

  rec.running.clear();
  mark = rec.log.size();
  EXPECT_EQ(1, pex_wait_timeout(pipeline, 0));
  // The two stages reaped earlier are not waited for again; their statuses and times were kept by
  // the first pass.
  EXPECT_EQ(log_lines{"wait(1000,times=1,timeout=0)"}, log_from(mark));
  mark = rec.log.size();
  int statuses[3] = {};
  pex_stage_time times[3] = {};
  EXPECT_EQ(1, pex_get_status(pipeline, 3, statuses));
  EXPECT_EQ(1, pex_get_times(pipeline, 3, times));
  EXPECT_EQ(log_lines{}, log_from(mark)) << "no wait after everything was waited for";
  EXPECT_EQ((std::vector<int>{0x100, 0x200, 0x300}), std::vector<int>(statuses, statuses + 3));
  EXPECT_EQ(1001u, times[1].user_sec);

  // A failed wait gives -1 with its error number; a negative time waits
  // without a limit.
  release();
  rec = recorder{dir.path()};
  make(PEX_PREFER_PIPES);
  run_ok({0});
  run_ok({PEX_FINAL_STAGE});
  rec.failures = {{"wait", 2, ECHILD, "wait"}};
  mark = rec.log.size();
  errno = 0;
  // Any negative time reaches the back end as -1, as both log lines below show.
  EXPECT_EQ(-1, pex_wait_timeout(pipeline, -7));
  EXPECT_EQ(ECHILD, errno);
  EXPECT_EQ((log_lines{"wait(1000,times=0,timeout=-1)", "wait(1001,times=0,timeout=-1)=-1"}),
            log_from(mark));
  errno = 0;
  int status[2];
  // This repeats the failed wait for 1001 as wait number 3, which no planned failure covers, so it
  // succeeds.
  EXPECT_EQ(1, pex_get_status(pipeline, 2, status));
}

// The failed wait's error number reaches the caller of either getter.
TEST_F(PexCore, GettersLeaveTheFailedWaitsErrorInErrno) {
  make(PEX_TIME_STAGES);
  run_ok({PEX_FINAL_STAGE});
  // Two different errors, one for each getter: the second getter repeats the wait that failed in
  // the first, and EINVAL proves that it reports its own failure and not an old one.
  rec.failures = {{"wait", 1, ECHILD, "wait"}, {"wait", 2, EINVAL, "wait"}};
  int status = -1;
  errno = 0;
  EXPECT_EQ(0, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ(ECHILD, errno);
  pex_stage_time times{};
  errno = 0;
  EXPECT_EQ(0, pex_get_times(pipeline, 1, &times));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(PexCore, ReleaseDeletesRecordedFilesBeforeCleanup) {
  for (int flags : {0, static_cast<int>(PEX_KEEP_TEMPS)}) {
    SCOPED_TRACE(flags == 0 ? "deleted" : "kept");
    release();
    rec.watched.clear();
    rec.present_at_cleanup.clear();
    make(flags, "$T/b");
    // With a base but no name, the core itself creates a real file whose name starts with "b", so
    // this output descriptor is a real one.
    run_ok({0});  // a file from the base
    // The recorder creates no file for a named output, so the test writes one to give release
    // something to delete.
    write_file(dir / "mid", "caller's file");
    run_ok({0, "$T/mid"});               // a file the caller named
    run_ok({PEX_OUTNAME_SUFFIX, ".s"});  // a name from the base
    run_ok({PEX_FINAL_STAGE});
    rec.watched = {dir / "mid", dir / "b.s"};
    // The generated part of the name is unknown, so the file is found by its first letter. "b.s"
    // is left out because it is already on the list.
    for (const std::string& name : test::list_dir(dir.path()))
      if (name.rfind("b", 0) == 0 && name != "b.s") rec.watched.push_back(dir / name);
    ASSERT_EQ(3u, rec.watched.size()) << "the file made from the base exists";
    // Every watched file has to exist before release; otherwise its absence at cleanup would prove
    // nothing.
    for (const std::string& name : rec.watched)
      if (!exists(name)) write_file(name, "stage output");

    release();

    EXPECT_EQ("cleanup", rec.log.back());
    if (flags == 0) {
      EXPECT_EQ(std::vector<std::string>{}, rec.present_at_cleanup);
    } else {
      EXPECT_EQ(3u, rec.present_at_cleanup.size());
      for (const std::string& name : rec.watched) std::remove(name.c_str());
    }
  }
}

TEST_F(PexCore, ReleaseClosesAnInputStreamNoStageTook) {
  make(0);
  const char* name = expand("$T/in");
  std::FILE* input = pex_input_file(pipeline, 0, name);
  ASSERT_NE(nullptr, input);
  std::fputs("unconsumed", input);
  release();
  // The reader 101 was made when the file was opened, so with no stage to take it release has two
  // things to close: the descriptor and the caller's stream on 100.
  EXPECT_EQ((log_lines{"open_write($T/in,0,0)=100", "reopen_read(100,$T/in,0)=101",
                       "fdopenw(100,0)", "close(101)", "fclose(100)", "cleanup"}),
            rec.log);
}

TEST_F(PexCore, ReleaseWithoutCleanupSlot) {
  // The null base leaves file names out of it; what matters is the table, whose null cleanup slot
  // must be skipped. The expected log accordingly ends with the wait.
  make(PEX_PREFER_PIPES, nullptr, &recording_ops_without_cleanup);
  run_ok({0});
  release();
  EXPECT_EQ(
      (log_lines{"pipe(0)=100,101", "exec_child(0x0,prog-x,tool,in=0,out=101,err=2,close=100)=1000",
                 "close(100)", "wait(1000,times=0,timeout=0)"}),
      rec.log);
}

}  // namespace
}  // namespace tov

namespace tov {
namespace {

// The output of the last stage cannot be opened: null with the open's
// errno, and the next input is used up either way.
TEST_F(PexCore, ReadOutputThatCannotBeOpened) {
  // Pipe mode: the back end cannot make a stream over the pipe.
  make(PEX_PREFER_PIPES);
  run_ok({0});
  const int read_end = pipeline->input_fd;
  ASSERT_GT(read_end, 0);
  rec.failures = {{"fdopenr", 1, EMFILE, nullptr}};
  std::size_t mark = rec.log.size();
  errno = 0;
  EXPECT_EQ(nullptr, pex_read_output(pipeline, 1));
  EXPECT_EQ(EMFILE, errno);
  // The next input is given up even though no stream came of it, so neither a later call nor
  // release can close the same descriptor again.
  EXPECT_EQ(-1, pipeline->input_fd);
  // The read end is closed, not dropped.
  EXPECT_EQ((log_lines{"fdopenr(100,1)=null", "close(100)"}), log_from(mark));
  release();

  // Temporary-file mode: no stream can be made over the descriptor that
  // reads the stage's output file (made when the file was).
  rec = recorder{dir.path()};
  make(0);
  // Descriptor 100 goes to the stage for writing and 101 is made for reading, so 101 is the one
  // whose stream fails below.
  run_ok({0, "$T/stage-out"});
  ASSERT_NE(nullptr, pipeline->input_name);
  rec.failures = {{"fdopenr", 1, ENOENT, nullptr}};
  mark = rec.log.size();
  errno = 0;
  EXPECT_EQ(nullptr, pex_read_output(pipeline, 0));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, pipeline->input_name);
  EXPECT_EQ(nullptr, pipeline->output_stream);
  EXPECT_EQ(0, pipeline->input_fd) << "the pipeline stays open on standard input";
  // The wait comes first, because the file is complete only once the stage that writes it has
  // ended.
  EXPECT_EQ((log_lines{"wait(1000,times=0,timeout=-1)", "fdopenr(101,0)=null", "close(101)"}),
            log_from(mark));
  release();
}

TEST_F(PexCore, ErrorPipeWhoseStreamCannotBeMadeIsClosed) {
  make(PEX_PREFER_PIPES);
  run_ok({PEX_STDERR_TO_PIPE});
  rec.failures = {{"fdopenr", 1, EMFILE, nullptr}};
  const std::size_t mark = rec.log.size();
  errno = 0;
  EXPECT_EQ(nullptr, pex_read_err(pipeline, 0));
  EXPECT_EQ(EMFILE, errno);
  // Clearing the field keeps release from closing 102 a second time. The stage's output pipe, with
  // read end 100, is not affected and is left for TearDown.
  EXPECT_EQ(-1, pipeline->error_pipe_fd);
  EXPECT_EQ((log_lines{"fdopenr(102,0)=null", "close(102)"}), log_from(mark));
}

}  // namespace
}  // namespace tov
