// Descriptor and process hygiene of the real POSIX back end, all in one
// place: what a started program inherits, what the calling process holds
// after release, that no child is left behind, that the descriptors the back
// end makes are close-on-exec and never take a standard number, and that a
// caller's closed standard descriptors stay closed. (What the wrappers hand
// their tool is checked end to end in tests/robust/bad_input_test.cpp.)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fd_util.h"
#include "pex/pex.h"
#include "pex/pex_unix.h"
#include "pex_test_util.h"
#include "process_util.h"
#include "test_util.h"

namespace {

using namespace tov::test;

[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new tmpdir_environment);
[[maybe_unused]] ::testing::Environment* const interruption_env =
    ::testing::AddGlobalTestEnvironment(new interruption_environment);

const std::string helper = TOV_TEST_CHILD_PATH;
constexpr const char* program_name = "fd-test";

// An extra descriptor on /dev/null, inheritable or close-on-exec.
struct extra_fd {
  explicit extra_fd(bool inheritable)
      : fd(open("/dev/null", O_RDONLY | (inheritable ? 0 : O_CLOEXEC))) {}
  ~extra_fd() { close(fd); }
  extra_fd(const extra_fd&) = delete;
  extra_fd& operator=(const extra_fd&) = delete;
  int fd;
};

class FdHygiene : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(no_children_left());
    // What every started program may see: the standard descriptors and
    // whatever this process deliberately leaves inheritable, one of them
    // opened here so that the listing has something to show.
    inheritable_ = std::make_unique<extra_fd>(true);
    cloexec_ = std::make_unique<extra_fd>(false);
    expected_ = inheritable_fds();
    ASSERT_EQ(expected_.count(inheritable_->fd), 1u);
    for (int fd : {0, 1, 2}) ASSERT_EQ(expected_.count(fd), 1u) << "test needs fd " << fd;
  }

  void expect_listing(const std::string& file) {
    std::set<int> seen = read_fd_listing(file);
    EXPECT_EQ(describe_fds(seen), describe_fds(expected_)) << file;
    EXPECT_EQ(seen.count(cloexec_->fd), 0u);
  }

  scratch_dir dir;
  std::unique_ptr<extra_fd> inheritable_, cloexec_;
  std::set<int> expected_;
};

TEST_F(FdHygiene, OneShotRunPassesOnlyTheStandardAndInheritableDescriptors) {
  for (const char* errname : {static_cast<const char*>(nullptr), "err"}) {
    SCOPED_TRACE(errname != nullptr ? "with an error file" : "standard streams");
    const std::string listing = dir / "fds";
    const std::string err = errname != nullptr ? dir / errname : "";
    argv_list argv{helper, "fds-to", listing};
    int status = -1;
    int error = 0;
    ASSERT_EQ(tov::pex_one(tov::PEX_FINAL_STAGE, argv.program(), argv.get(), program_name,
                           (dir / "out").c_str(), errname != nullptr ? err.c_str() : nullptr,
                           &status, &error),
              nullptr);
    EXPECT_EQ(status, 0);
    expect_listing(listing);
  }
}

// In pipe mode a stage must hold neither end of any pipe but the two it
// was given, nor the caller's end of the input pipe; otherwise a reader
// further down never sees end of file.
TEST_F(FdHygiene, EveryStageOfAPipeSeesOnlyItsOwnStandardDescriptors) {
  tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
  std::FILE* input = tov::pex_input_pipe(pipeline, 0);
  ASSERT_NE(input, nullptr);
  const std::string lists[3] = {dir / "fds1", dir / "fds2", dir / "fds3"};
  int error = 0;
  for (int i = 0; i < 2; ++i) {
    argv_list argv{helper, "fds-to", lists[i], "cat"};
    ASSERT_EQ(tov::pex_run(pipeline, 0, argv.program(), argv.get(), nullptr, nullptr, &error),
              nullptr);
  }
  argv_list last{helper, "fds-to", lists[2], "cat"};
  ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, last.program(), last.get(),
                         (dir / "out").c_str(), (dir / "err").c_str(), &error),
            nullptr);
  std::fputs("through three stages\n", input);
  std::fclose(input);
  int statuses[3] = {-1, -1, -1};
  ASSERT_EQ(tov::pex_get_status(pipeline, 3, statuses), 1);
  tov::pex_free(pipeline);

  EXPECT_EQ(read_file(dir / "out"), "through three stages\n");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("stage " + std::to_string(i + 1));
    EXPECT_EQ(statuses[i], 0);
    expect_listing(lists[i]);
  }
}

TEST_F(FdHygiene, EveryStageOfATemporaryFilePipelineSeesOnlyItsOwnStandardDescriptors) {
  tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
  std::FILE* input = tov::pex_input_file(pipeline, 0, nullptr);
  ASSERT_NE(input, nullptr);
  std::fputs("via files\n", input);
  const std::string lists[2] = {dir / "fds1", dir / "fds2"};
  argv_list first{helper, "fds-to", lists[0], "cat"};
  argv_list second{helper, "fds-to", lists[1], "cat"};
  int error = 0;
  ASSERT_EQ(tov::pex_run(pipeline, 0, first.program(), first.get(), nullptr, nullptr, &error),
            nullptr);
  ASSERT_EQ(tov::pex_run(pipeline, 0, second.program(), second.get(), nullptr,
                         (dir / "err").c_str(), &error),
            nullptr);
  std::FILE* output = tov::pex_read_output(pipeline, 0);
  ASSERT_NE(output, nullptr);
  const std::string text = drain_stream(output);
  tov::pex_free(pipeline);
  EXPECT_EQ(text, "via files\n");
  for (const std::string& list : lists) expect_listing(list);
}

// The stage start passes only the output pipe's read end as the descriptor
// to close in the child; the error pipe's read end stays out of the child
// because the back end makes pipe ends close-on-exec.
TEST_F(FdHygiene, StageWithAnErrorPipeDoesNotHoldItsReadEnd) {
  for (int mode : {0, static_cast<int>(tov::PEX_PREFER_PIPES)}) {
    SCOPED_TRACE(mode != 0 ? "pipe mode" : "temporary-file mode");
    tov::pex_pipeline* pipeline = tov::pex_init(mode, program_name, nullptr);
    const std::string list = dir / "fds";
    argv_list argv{helper, "fds-to", list, "err", "done"};
    int error = 0;
    ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE | tov::PEX_STDERR_TO_PIPE, argv.program(),
                           argv.get(), (dir / "out").c_str(), nullptr, &error),
              nullptr);
    std::FILE* err = tov::pex_read_err(pipeline, 0);
    ASSERT_NE(err, nullptr);
    const std::string err_text = drain_stream(err);
    int status = -1;
    ASSERT_EQ(tov::pex_get_status(pipeline, 1, &status), 1);
    tov::pex_free(pipeline);
    EXPECT_EQ(err_text, "done");
    EXPECT_EQ(status, 0);
    expect_listing(list);
  }
}

// The caller's end of an earlier stage's error pipe, taken with
// pex_read_err, does not reach a stage started afterwards.
TEST_F(FdHygiene, StageStartedAfterTakingAnErrorPipeDoesNotHoldIt) {
  tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
  const std::string list = dir / "fds";
  argv_list first{helper, "out", "x", "err", "first"};
  argv_list second{helper, "fds-to", list, "cat"};
  int error = 0;
  ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_STDERR_TO_PIPE, first.program(), first.get(), nullptr,
                         nullptr, &error),
            nullptr);
  std::FILE* err = tov::pex_read_err(pipeline, 0);
  ASSERT_NE(err, nullptr);
  ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, second.program(), second.get(),
                         (dir / "out").c_str(), nullptr, &error),
            nullptr);
  int statuses[2];
  ASSERT_EQ(tov::pex_get_status(pipeline, 2, statuses), 1);
  tov::pex_free(pipeline);
  expect_listing(list);
}

// ---------------------------------------------------------------------------
// After release: no descriptor and no child more than before.

struct release_case {
  const char* what;
  std::function<void(const scratch_dir&)> run;
};

void run_ok(tov::pex_pipeline* pipeline, int flags, const argv_list& argv,
            const char* outname = nullptr, const char* errname = nullptr) {
  int error = 0;
  const char* message =
      tov::pex_run(pipeline, flags, argv.program(), argv.get(), outname, errname, &error);
  EXPECT_EQ(message, nullptr) << message;
}

const release_case release_cases[] = {
    {"one-shot run",
     [](const scratch_dir& dir) {
       argv_list argv{helper, "out", "x", "exit", "3"};
       int status = 0, error = 0;
       EXPECT_EQ(tov::pex_one(tov::PEX_FINAL_STAGE, argv.program(), argv.get(), program_name,
                              (dir / "out").c_str(), (dir / "err").c_str(), &status, &error),
                 nullptr);
       EXPECT_EQ(status, 3 << 8);
     }},
    {"one-shot run of a missing program",
     [](const scratch_dir& dir) {
       argv_list argv{dir / "missing"};
       int status = 0, error = 0;
       EXPECT_STREQ(tov::pex_one(tov::PEX_FINAL_STAGE | tov::PEX_PATH_SEARCH, argv.program(),
                                 argv.get(), program_name, (dir / "out").c_str(),
                                 (dir / "err").c_str(), &status, &error),
                    "execvp");
     }},
    {"pipes, output never read, stages never waited for",
     [](const scratch_dir&) {
       tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
       std::FILE* input = tov::pex_input_pipe(pipeline, 0);
       ASSERT_NE(input, nullptr);
       argv_list argv{helper, "cat"};
       for (int i = 0; i < 3; ++i) run_ok(pipeline, 0, argv);
       std::fclose(input);
       tov::pex_free(pipeline);
     }},
    {"pipes, stages still running at release",
     [](const scratch_dir&) {
       tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
       argv_list argv{helper, "sleep", "60"};
       run_ok(pipeline, 0, argv);
       run_ok(pipeline, 0, argv);
       run_ok(pipeline, tov::PEX_FINAL_STAGE, argv);
       tov::pex_free(pipeline);
     }},
    {"pipes, output and error read",
     [](const scratch_dir&) {
       tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
       argv_list argv{helper, "out", "o", "err", "e"};
       run_ok(pipeline, tov::PEX_STDERR_TO_PIPE, argv);
       std::FILE* err = tov::pex_read_err(pipeline, 0);
       std::FILE* out = tov::pex_read_output(pipeline, 0);
       ASSERT_NE(err, nullptr);
       ASSERT_NE(out, nullptr);
       EXPECT_EQ(drain_stream(out), "o");
       EXPECT_EQ(drain_stream(err), "e");
       tov::pex_free(pipeline);
     }},
    {"error pipe never taken",
     [](const scratch_dir& dir) {
       tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
       argv_list argv{helper, "err", "e"};
       run_ok(pipeline, tov::PEX_FINAL_STAGE | tov::PEX_STDERR_TO_PIPE, argv,
              (dir / "out").c_str());
       tov::pex_free(pipeline);
     }},
    {"input pipe that no stage took",
     [](const scratch_dir&) {
       tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
       std::FILE* input = tov::pex_input_pipe(pipeline, 1);
       ASSERT_NE(input, nullptr);
       tov::pex_free(pipeline);
       std::fclose(input);
     }},
    {"temporary files, output read",
     [](const scratch_dir& dir) {
       // The pipeline borrows the name until the first stage start.
       const std::string name = dir / "in";
       tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
       std::FILE* input = tov::pex_input_file(pipeline, 0, name.c_str());
       ASSERT_NE(input, nullptr);
       std::fputs("abc", input);
       argv_list argv{helper, "cat"};
       run_ok(pipeline, 0, argv);
       run_ok(pipeline, 0, argv, nullptr, (dir / "err").c_str());
       std::FILE* out = tov::pex_read_output(pipeline, 0);
       ASSERT_NE(out, nullptr);
       EXPECT_EQ(std::fgetc(out), 'a');
       tov::pex_free(pipeline);
     }},
    {"second stage cannot be started",
     [](const scratch_dir& dir) {
       tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
       argv_list first{helper, "out", "x"};
       argv_list missing{dir / "missing"};
       run_ok(pipeline, 0, first);
       int error = 0;
       EXPECT_STREQ(tov::pex_run(pipeline, tov::PEX_STDERR_TO_PIPE, missing.program(),
                                 missing.get(), nullptr, nullptr, &error),
                    "execv");
       tov::pex_free(pipeline);
     }},
};

TEST(ReleaseHygiene, LeavesNoDescriptorAndNoChildBehind) {
  for (const release_case& c : release_cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::set<int> before = open_fds();
    c.run(dir);
    EXPECT_EQ(describe_fds(open_fds()), describe_fds(before));
    EXPECT_TRUE(no_children_left());
    reap_all_children();
  }
}

}  // namespace

namespace tov {
namespace {

using test::argv_list;
using test::child_args;
using test::describe_fds;
using test::drain_fd;
using test::drain_stream;
using test::make_pipe;
using test::open_fds;
using test::pipe_ends;
using test::write_file;

const char* const child_path = TOV_TEST_CHILD_PATH;

// ---------------------------------------------------------------------------
// The descriptors the back end makes itself.

class BackendDescriptors : public ::testing::Test {
 public:
  void SetUp() override { pipeline = pex_init_common(0, "fd-test", nullptr, &pex_unix_ops); }
  void TearDown() override { pex_free(pipeline); }

  pex_pipeline* pipeline = nullptr;
  test::scratch_dir dir;
};

// Pipe ends and opened files are close-on-exec (no child inherits one it was
// not given) and numbered 3 or higher even when the caller has closed a
// standard descriptor, whose number stays the caller's.
TEST_F(BackendDescriptors, PipeEndsAreCloseOnExecAndBlocking) {
  int fds[2];
  ASSERT_EQ(0, pex_unix_pipe(pipeline, fds, 1));
  for (int fd : fds) {
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD));
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  ASSERT_EQ(4, write(fds[1], "data", 4));
  close(fds[1]);
  EXPECT_EQ("data", drain_fd(fds[0]));
}

TEST_F(BackendDescriptors, DescriptorsItMakesAvoidTheStandardNumbers) {
  const std::string name = dir / "file";
  write_file(name, "x");
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE(closed);
    int saved = fcntl(closed, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    close(closed);
    int made[5] = {-1, -1, -1, -1, -1};
    int pipe_result = pex_unix_pipe(pipeline, made, 0);
    made[3] = pex_unix_open_write(pipeline, name.c_str(), 0, 1);
    made[2] = pex_unix_reopen_read(pipeline, made[3], name.c_str(), 0);
    // The process descriptor of a started child too, where the kernel has
    // them (-1 elsewhere, and then not checked).
    argv_list args = child_args({"exit", "0"}, child_path);
    const char* message = nullptr;
    int error = 0;
    const pid_t pid = pex_unix_exec_child(pipeline, 0, args.program(), args.get(), nullptr, nullptr,
                                          0, 1, 2, -1, &made[4], &message, &error);
    const bool still_closed = fcntl(closed, F_GETFD) == -1;
    int status = -1;
    if (pid > 0) {
      EXPECT_EQ(1, pex_unix_wait(pipeline, pid, made[4], &status, nullptr, -1, &message, &error));
    }
    dup2(saved, closed);
    close(saved);
    EXPECT_GT(pid, 0) << message;
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, pipe_result);
    EXPECT_TRUE(still_closed);
    for (int fd : made) {
      // No process descriptor: the kernel has none.
      if (fd == made[4] && fd == -1) continue;
      EXPECT_GE(fd, 3);
      EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD));
      close(fd);
    }
  }
}

TEST_F(BackendDescriptors, FdopenrLeavesTheDescriptorFlags) {
  for (int fd_flags : {0, FD_CLOEXEC}) {
    SCOPED_TRACE(fd_flags);
    pipe_ends p = make_pipe();
    ASSERT_EQ(0, fcntl(p.read, F_SETFD, fd_flags));
    std::FILE* stream = pex_unix_fdopenr(pipeline, p.read, 0);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(fd_flags, fcntl(p.read, F_GETFD));
    ASSERT_EQ(2, write(p.write, "ok", 2));
    close(p.write);
    EXPECT_EQ("ok", test::drain_stream(stream));
    std::fclose(stream);
  }
}

TEST_F(BackendDescriptors, FdopenwSetsCloseOnExec) {
  pipe_ends p = make_pipe();
  std::FILE* stream = pex_unix_fdopenw(pipeline, p.write, 1);
  ASSERT_NE(nullptr, stream);
  EXPECT_EQ(FD_CLOEXEC, fcntl(p.write, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(0, fcntl(p.read, F_GETFD)) << "only the stream's descriptor";
  std::fputs("through the stream", stream);
  std::fclose(stream);
  EXPECT_EQ("through the stream", drain_fd(p.read));

  // A descriptor that cannot take the flag gives no stream.
  p = make_pipe();
  close(p.write);
  errno = 0;
  EXPECT_EQ(nullptr, pex_unix_fdopenw(pipeline, p.write, 0));
  EXPECT_EQ(EBADF, errno);
  close(p.read);
}

// ---------------------------------------------------------------------------
// Closed standard descriptors. 0, 1 and 2 are the caller's own even when
// closed: nothing the pipeline makes may take their numbers, or the pipeline,
// its children or the caller's later output would take it for a standard
// stream.

struct stage_variant {
  const char* label;
  int pipeline_flags;
  int stage_flags;
};

const stage_variant variants[] = {
    {"pipes", PEX_PREFER_PIPES, 0},
    {"pipes, merged stderr", PEX_PREFER_PIPES, PEX_MERGE_STDERR},
    {"pipes, stderr to a pipe", PEX_PREFER_PIPES, PEX_STDERR_TO_PIPE},
    {"temporary files", 0, 0},
    {"temporary files, merged stderr", 0, PEX_MERGE_STDERR},
    {"temporary files, stderr to a pipe", 0, PEX_STDERR_TO_PIPE},
};

std::string closed_set_label(int mask) {
  std::string label = "closed:";
  for (int fd = 0; fd < 3; ++fd)
    if ((mask & (1 << fd)) != 0) label += " " + std::to_string(fd);
  return mask == 0 ? "none closed" : label;
}

// Every check of one combination, run in a process whose standard
// descriptors of `mask` are closed.
std::string run_with_closed_standard_fds(int mask, const stage_variant& v) {
  for (int fd = 0; fd < 3; ++fd)
    if ((mask & (1 << fd)) != 0) close(fd);
  std::string why;
  auto still_closed = [&](const char* when) {
    for (int fd = 0; fd < 3; ++fd)
      if ((mask & (1 << fd)) != 0 && fcntl(fd, F_GETFD) != -1)
        why += std::string(when) + ": descriptor " + std::to_string(fd) + " was taken; ";
  };
  const std::set<int> before = open_fds();
  const bool stderr_redirected = (v.stage_flags & (PEX_MERGE_STDERR | PEX_STDERR_TO_PIPE)) != 0;
  int error = 0;

  // A stage whose output and error the caller reads.
  {
    pex_pipeline* p = pex_init(v.pipeline_flags, "robust", nullptr);
    argv_list args = stderr_redirected ? child_args({"out", "O", "err", "E"}, child_path)
                                       : child_args({"out", "O"}, child_path);
    const char* message =
        pex_run(p, v.stage_flags, child_path, args.get(), nullptr, nullptr, &error);
    if (message != nullptr) why += std::string("start: ") + message + "; ";
    still_closed("after the start");
    if ((v.stage_flags & PEX_STDERR_TO_PIPE) != 0) {
      std::FILE* err = pex_read_err(p, 0);
      const std::string text = err != nullptr ? drain_stream(err) : "<no stream>";
      if (text != "E") why += "error pipe gave '" + text + "'; ";
    }
    std::FILE* out = pex_read_output(p, 0);
    const std::string text = out != nullptr ? drain_stream(out) : "<no stream>";
    const std::string expected = (v.stage_flags & PEX_MERGE_STDERR) != 0 ? "OE" : "O";
    if (text != expected) why += "output '" + text + "', expected '" + expected + "'; ";
    still_closed("after reading");
    int status = -1;
    if (pex_get_status(p, 1, &status) != 1 || status != 0)
      why += "status " + std::to_string(status) + "; ";
    pex_free(p);
    still_closed("after release");
    if (open_fds() != before) why += "descriptors after release " + describe_fds(open_fds()) + "; ";
  }

  // A stage whose program cannot be started.
  {
    pex_pipeline* p = pex_init(v.pipeline_flags, "robust", nullptr);
    argv_list args{"/nonexistent/program"};
    error = 0;
    const char* message =
        pex_run(p, v.stage_flags, args.program(), args.get(), nullptr, nullptr, &error);
    if (message == nullptr || std::strcmp(message, "execv") != 0 || error != ENOENT)
      why += std::string("failed start gave ") + (message != nullptr ? message : "success") +
             " with " + std::to_string(error) + "; ";
    still_closed("after the failed start");
    pex_free(p);
    if (open_fds() != before)
      why += "descriptors after a failed start " + describe_fds(open_fds()) + "; ";
  }

  // A final stage on the caller's own streams, started and not started.
  for (bool missing : {false, true}) {
    argv_list args =
        missing ? argv_list{"/nonexistent/program"} : child_args({"exit", "3"}, child_path);
    int status = -1;
    error = 0;
    const char* message = pex_one(PEX_FINAL_STAGE | v.stage_flags, args.program(), args.get(),
                                  "robust", nullptr, nullptr, &status, &error);
    // Standard error cannot become a copy of a standard output that the
    // caller has closed.
    const bool merge_fails = (v.stage_flags & PEX_MERGE_STDERR) != 0 && (mask & 2) != 0;
    const char* expected = merge_fails ? "dup2" : missing ? "execv" : nullptr;
    const int expected_error = merge_fails ? EBADF : missing ? ENOENT : 0;
    if ((message == nullptr) != (expected == nullptr) ||
        (message != nullptr && (std::strcmp(message, expected) != 0 || error != expected_error)))
      why += std::string("one-shot run gave ") + (message != nullptr ? message : "success") +
             " with " + std::to_string(error) + "; ";
    if (expected == nullptr && status != 3 << 8) why += "status " + std::to_string(status) + "; ";
    still_closed("after the one-shot run");
    if (open_fds() != before) why += "descriptors after pex_one " + describe_fds(open_fds()) + "; ";
  }

  errno = 0;
  // Any child of this forked copy is one the library left: it started them all.
  if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) why += "a child was left; ";
  return why;
}

TEST(PexRobust, ClosedStandardDescriptorsStayTheCallers) {
  for (int mask = 0; mask < 8; ++mask) {
    for (const stage_variant& v : variants) {
      SCOPED_TRACE(closed_set_label(mask) + ", " + v.label);
      EXPECT_EQ("", test::in_subprocess([&] { return run_with_closed_standard_fds(mask, v); }));
    }
  }
}

}  // namespace
}  // namespace tov
