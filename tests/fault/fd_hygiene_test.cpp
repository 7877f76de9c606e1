// Descriptor and process hygiene of the real POSIX back end: what a started
// program inherits, what the calling process holds after release, and that no
// child is left behind. (What the wrappers hand their tool is checked end to
// end in tests/robust/bad_input_test.cpp.)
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
#include "process_util.h"
#include "test_util.h"

namespace {

using namespace tov::test;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The initialiser
// registers it during static initialisation, before any test runs, and the pointer itself is never
// read again.
[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new tmpdir_environment);

const std::string helper = TOV_TEST_CHILD_PATH;
constexpr const char* program_name = "fd-test";

// An extra descriptor on /dev/null, inheritable or close-on-exec.
struct extra_fd {
  // A failed open leaves fd at -1 without complaint here. For the inheritable descriptor, SetUp
  // notices this, because -1 cannot be among the open descriptors it collects.
  explicit extra_fd(bool inheritable)
      : fd(open("/dev/null", O_RDONLY | (inheritable ? 0 : O_CLOEXEC))) {}
  ~extra_fd() { close(fd); }
  // A copy would close the same number twice, and the second close could hit an unrelated
  // descriptor that had been given that number in between.
  extra_fd(const extra_fd&) = delete;
  extra_fd& operator=(const extra_fd&) = delete;
  int fd;
};

// Fixes, before a test body runs, the exact set of descriptor numbers that a started program
// should hold. Each test then has its stages write down what they really hold, and expect_listing
// compares the two.
class FdHygiene : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so a child left by an earlier test is reported
    // here and not mixed up with this test's own stages.
    ASSERT_TRUE(no_children_left());
    // What every started program may see: the standard descriptors and
    // whatever this process deliberately leaves inheritable, one of them
    // opened here so that the listing has something to show.
    inheritable_ = std::make_unique<extra_fd>(true);
    // Open in this process throughout the test but marked close-on-exec, so it must be missing
    // from every listing.
    cloexec_ = std::make_unique<extra_fd>(false);
    // Taken after both extra descriptors are open and before any pipeline exists. If only 0, 1 and
    // 2 were inheritable before and the extra one became 3, the set is { 0 1 2 3 }, and a pipe end
    // leaking into a stage would add a further number.
    expected_ = inheritable_fds();
    ASSERT_EQ(expected_.count(inheritable_->fd), 1u);
    // A stage has all three standard streams, so if the test runner had closed one of them here,
    // the listings could not match for a reason unrelated to leaks.
    for (int fd : {0, 1, 2}) ASSERT_EQ(expected_.count(fd), 1u) << "test needs fd " << fd;
  }

  void expect_listing(const std::string& file) {
    std::set<int> seen = read_fd_listing(file);
    // Compared as text so that a failure prints both sets in full. These checks are not fatal, so
    // a test with several stages goes on to check the others.
    EXPECT_EQ(describe_fds(seen), describe_fds(expected_)) << file;
    EXPECT_EQ(seen.count(cloexec_->fd), 0u);
  }

  scratch_dir dir;
  std::unique_ptr<extra_fd> inheritable_, cloexec_;
  std::set<int> expected_;
};

TEST_F(FdHygiene, OneShotRunPassesOnlyTheStandardAndInheritableDescriptors) {
  // The cast gives both elements the type const char*; a bare nullptr beside a string literal
  // would leave the list's element type undeducible.
  for (const char* errname : {static_cast<const char*>(nullptr), "err"}) {
    SCOPED_TRACE(errname != nullptr ? "with an error file" : "standard streams");
    const std::string listing = dir / "fds";
    // Held in a named string so that the pointer from c_str() stays valid throughout the call
    // below.
    const std::string err = errname != nullptr ? dir / errname : "";
    argv_list argv{helper, "fds-to", listing};
    // Starts at a value other than the expected 0, so a run that never stored a status would fail
    // the check.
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
  // Taken before any stage starts and kept open while all three do, so a leak of the caller's
  // write end would show in their listings.
  std::FILE* input = tov::pex_input_pipe(pipeline, 0);
  ASSERT_NE(input, nullptr);
  const std::string lists[3] = {dir / "fds1", dir / "fds2", dir / "fds3"};
  int error = 0;
  for (int i = 0; i < 2; ++i) {
    // The helper writes its listing first and only then copies its input, so the listing shows
    // what the stage held from its start.
    argv_list argv{helper, "fds-to", lists[i], "cat"};
    ASSERT_EQ(tov::pex_run(pipeline, 0, argv.program(), argv.get(), nullptr, nullptr, &error),
              nullptr);
  }
  argv_list last{helper, "fds-to", lists[2], "cat"};
  ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, last.program(), last.get(),
                         (dir / "out").c_str(), (dir / "err").c_str(), &error),
            nullptr);
  std::fputs("through three stages\n", input);
  // Sends the buffered line and gives the first stage its end of file. It has to come before the
  // wait: each cat ends only when its input does, so waiting first would block for good.
  std::fclose(input);
  int statuses[3] = {-1, -1, -1};
  ASSERT_EQ(tov::pex_get_status(pipeline, 3, statuses), 1);
  tov::pex_free(pipeline);

  // The text arrives whole only if all three stages copied it.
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
  // The stream is not closed here: the pipeline keeps it, and starting the first stage flushes and
  // closes it.
  std::fputs("via files\n", input);
  const std::string lists[2] = {dir / "fds1", dir / "fds2"};
  argv_list first{helper, "fds-to", lists[0], "cat"};
  argv_list second{helper, "fds-to", lists[1], "cat"};
  int error = 0;
  ASSERT_EQ(tov::pex_run(pipeline, 0, first.program(), first.get(), nullptr, nullptr, &error),
            nullptr);
  // Not marked as final, so the output goes to a temporary file that pex_read_output can open
  // afterwards.
  ASSERT_EQ(tov::pex_run(pipeline, 0, second.program(), second.get(), nullptr,
                         (dir / "err").c_str(), &error),
            nullptr);
  // In this mode a stage's output is read only after that stage has been waited for, so both
  // listings are finished by now without a call to pex_get_status.
  std::FILE* output = tov::pex_read_output(pipeline, 0);
  ASSERT_NE(output, nullptr);
  std::string text;
  int c;
  while ((c = std::fgetc(output)) != EOF) text += static_cast<char>(c);
  tov::pex_free(pipeline);
  EXPECT_EQ(text, "via files\n");
  for (const std::string& list : lists) expect_listing(list);
}

// The stage start passes only the output pipe's read end as the descriptor
// to close in the child; the error pipe's read end stays out of the child
// because the back end makes pipe ends close-on-exec.
TEST_F(FdHygiene, StageWithAnErrorPipeDoesNotHoldItsReadEnd) {
  // The cast turns the flag into an int so that both list elements have one type; 0 selects
  // temporary files.
  for (int mode : {0, static_cast<int>(tov::PEX_PREFER_PIPES)}) {
    SCOPED_TRACE(mode != 0 ? "pipe mode" : "temporary-file mode");
    tov::pex_pipeline* pipeline = tov::pex_init(mode, program_name, nullptr);
    const std::string list = dir / "fds";
    argv_list argv{helper, "fds-to", list, "err", "done"};
    int error = 0;
    ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE | tov::PEX_STDERR_TO_PIPE, argv.program(),
                           argv.get(), (dir / "out").c_str(), nullptr, &error),
              nullptr);
    // Reading to end of file also shows that no write end of the error pipe stays open in this
    // process once the stage has ended.
    std::FILE* err = tov::pex_read_err(pipeline, 0);
    ASSERT_NE(err, nullptr);
    std::string err_text;
    int c;
    while ((c = std::fgetc(err)) != EOF) err_text += static_cast<char>(c);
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
  // Must come before the second start: the test is about a descriptor the caller already holds
  // when the next stage is launched.
  std::FILE* err = tov::pex_read_err(pipeline, 0);
  ASSERT_NE(err, nullptr);
  ASSERT_EQ(tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, second.program(), second.get(),
                         (dir / "out").c_str(), nullptr, &error),
            nullptr);
  int statuses[2];
  // Nobody reads the error pipe, but the five bytes of "first" fit in its buffer, so the first
  // stage can end and the wait returns.
  ASSERT_EQ(tov::pex_get_status(pipeline, 2, statuses), 1);
  tov::pex_free(pipeline);
  expect_listing(list);
}

// ---------------------------------------------------------------------------
// After release: no descriptor and no child more than before.

struct release_case {
  const char* what;
  // Returns void, which lets the cases use ASSERT macros; a fatal failure leaves only that case,
  // and the loop goes on to the next.
  std::function<void(const scratch_dir&)> run;
};

void run_ok(tov::pex_pipeline* pipeline, int flags, const argv_list& argv,
            const char* outname = nullptr, const char* errname = nullptr) {
  int error = 0;
  const char* message =
      tov::pex_run(pipeline, flags, argv.program(), argv.get(), outname, errname, &error);
  // The message is streamed only when the check fails, and then it is not null.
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
       // The raw wait status keeps the exit code in its second byte, so exit 3 is stored as 768.
       EXPECT_EQ(status, 3 << 8);
     }},
    {"one-shot run of a missing program",
     [](const scratch_dir& dir) {
       argv_list argv{dir / "missing"};
       int status = 0, error = 0;
       // The name contains a slash, so execvp tries that one path without searching PATH, and the
       // failure is reported under the name of the call.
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
       // Lets the chain of cats reach end of file. The last stage's output pipe is left unread,
       // for release to close.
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
       // Release has to end the sleeping stages itself, with SIGTERM first, and reap them.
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
       EXPECT_EQ(std::fgetc(out), 'o');
       EXPECT_EQ(std::fgetc(err), 'e');
       // Neither stream is closed by the caller: both belong to the pipeline, and release closes
       // them.
       tov::pex_free(pipeline);
     }},
    {"error pipe never taken",
     [](const scratch_dir& dir) {
       tov::pex_pipeline* pipeline = tov::pex_init(0, program_name, nullptr);
       argv_list argv{helper, "err", "e"};
       run_ok(pipeline, tov::PEX_FINAL_STAGE | tov::PEX_STDERR_TO_PIPE, argv,
              (dir / "out").c_str());
       // With pex_read_err never called, the error pipe's read end is still the pipeline's own,
       // and release must close it.
       tov::pex_free(pipeline);
     }},
    {"input pipe that no stage took",
     [](const scratch_dir&) {
       tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, program_name, nullptr);
       std::FILE* input = tov::pex_input_pipe(pipeline, 1);
       ASSERT_NE(input, nullptr);
       tov::pex_free(pipeline);
       // Unlike an input file, the input pipe's stream stays the caller's to close, even after
       // release. Nothing was written, so closing it flushes nothing into a pipe that has no
       // reader.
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
       // The failed start had asked for an error pipe as well as its output pipe, so both must be
       // closed again, while the first stage is still there for release to reap.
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
    // Taken after the scratch directory is set up, so whatever that might hold counts on both
    // sides.
    const std::set<int> before = open_fds();
    c.run(dir);
    EXPECT_EQ(describe_fds(open_fds()), describe_fds(before));
    EXPECT_TRUE(no_children_left());
    // Comes after the check, so a child that was left behind fails its own case but not the ones
    // that follow.
    reap_all_children();
  }
}

}  // namespace
