// Pipelines over the POSIX back end with real children of the helper
// program: results, output and error streams, release and the one-shot run.
// Every test ends with no descriptor, child or temporary file left over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "pex/pex_backend.h"
#include "pex_test_util.h"
#include "support/tempfile.h"

extern "C" char** environ;

namespace tov {
namespace {

using test::argv_list;
using test::child_args;
using test::drain_stream;
using test::exists;
using test::read_file;
using test::write_file;

[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new test::tmpdir_environment);
[[maybe_unused]] ::testing::Environment* const interruption_env =
    ::testing::AddGlobalTestEnvironment(new test::interruption_environment);

const char* const child_path = TOV_TEST_CHILD_PATH;

// Children are reaped by the system while this lives, so every wait fails.
class sigchld_ignored {
 public:
  sigchld_ignored() { previous_ = signal(SIGCHLD, SIG_IGN); }
  ~sigchld_ignored() { signal(SIGCHLD, previous_); }
  sigchld_ignored(const sigchld_ignored&) = delete;
  sigchld_ignored& operator=(const sigchld_ignored&) = delete;

 private:
  sighandler_t previous_;
};

class PexResults : public ::testing::Test {
 public:
  void SetUp() override {
    tmpdir = choose_tmpdir();
    tmpdir_before = test::list_dir(tmpdir);
    fds_before = test::count_open_fds();
  }
  void TearDown() override {
    if (pipeline != nullptr) pex_free(pipeline);
    EXPECT_EQ(fds_before, test::count_open_fds()) << "a descriptor leaked";
    EXPECT_TRUE(test::no_children_left());
    EXPECT_EQ(tmpdir_before, test::list_dir(tmpdir)) << "a temporary file was left";
  }

  void make(int flags, const char* temp_base = nullptr) {
    pipeline = pex_init(flags, "pex-test", temp_base);
  }

  void release() {
    pex_free(pipeline);
    pipeline = nullptr;
  }

  const char* run(int flags, std::initializer_list<std::string> script,
                  const std::string& outname = "", const std::string& errname = "") {
    argv_list args = child_args(script, child_path);
    return pex_run(pipeline, flags, child_path, args.get(),
                   outname.empty() ? nullptr : keep(outname),
                   errname.empty() ? nullptr : keep(errname), &error);
  }

  void run_ok(int flags, std::initializer_list<std::string> script, const std::string& outname = "",
              const std::string& errname = "") {
    const char* message = run(flags, script, outname, errname);
    ASSERT_EQ(nullptr, message) << message << ": " << std::strerror(error);
  }

  // Names the pipeline may borrow until release.
  const char* keep(const std::string& name) { return kept.emplace_back(name).c_str(); }

  std::vector<std::string> new_temp_files() const {
    std::vector<std::string> now = test::list_dir(tmpdir), added;
    for (const std::string& name : now)
      if (std::find(tmpdir_before.begin(), tmpdir_before.end(), name) == tmpdir_before.end())
        added.push_back(tmpdir + name);
    return added;
  }

  test::scratch_dir dir;
  std::deque<std::string> kept;
  pex_pipeline* pipeline = nullptr;
  int error = 0;
  std::string tmpdir;
  std::vector<std::string> tmpdir_before;
  int fds_before = 0;
};

// ---------------------------------------------------------------------------
// The one-shot run.

TEST_F(PexResults, PexOnePassesEveryExitCode) {
  for (int code = 0; code < 256; ++code) {
    argv_list args = child_args({"exit", std::to_string(code)}, child_path);
    int status = -1;
    ASSERT_EQ(nullptr, pex_one(PEX_FINAL_STAGE, child_path, args.get(), "pex-test", nullptr,
                               nullptr, &status, &error))
        << code;
    ASSERT_EQ(code << 8, status) << code;
  }
}

TEST_F(PexResults, PexOneReportsATerminatingSignal) {
  argv_list args = child_args({"raise", "9"}, child_path);
  int status = -1;
  ASSERT_EQ(nullptr, pex_one(PEX_FINAL_STAGE | PEX_PATH_SEARCH, child_path, args.get(), "pex-test",
                             nullptr, nullptr, &status, &error));
  EXPECT_EQ(9, status);
}

TEST_F(PexResults, PexOneWritesTheNamedFiles) {
  struct {
    const char* label;
    int flags;
    const char* out_before;
    const char* err_before;
    const char* out_after;
    const char* err_after;
  } const cases[] = {
      {"truncated", 0, "old", "old", "O", "E"},
      {"output appended", PEX_APPEND_STDOUT, "old", "old", "oldO", "E"},
      {"error appended", PEX_APPEND_STDERR, "old", "old", "O", "oldE"},
      {"both appended", PEX_APPEND_STDOUT | PEX_APPEND_STDERR, "old", "old", "oldO", "oldE"},
      {"merged: the error file stays empty", PEX_MERGE_STDERR, "old", "old", "OE", ""},
      {"created", 0, nullptr, nullptr, "O", "E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out = dir / "out", err = dir / "err";
    std::remove(out.c_str());
    std::remove(err.c_str());
    if (c.out_before != nullptr) write_file(out, c.out_before);
    if (c.err_before != nullptr) write_file(err, c.err_before);
    argv_list args = child_args({"out", "O", "err", "E"}, child_path);
    int status = -1;
    ASSERT_EQ(nullptr, pex_one(PEX_FINAL_STAGE | c.flags, child_path, args.get(), "pex-test",
                               out.c_str(), err.c_str(), &status, &error));
    EXPECT_EQ(0, status);
    EXPECT_EQ(c.out_after, read_file(out));
    EXPECT_EQ(c.err_after, read_file(err));
  }
}

TEST_F(PexResults, PexOneStartFailures) {
  struct {
    const char* label;
    int flags;
    std::string program;
    std::string outname;
    std::string errname;
    const char* message;
    int error_number;
  } const cases[] = {
      {"missing program, path search", PEX_FINAL_STAGE | PEX_PATH_SEARCH, dir / "missing", "",
       dir / "err", "execvp", ENOENT},
      {"missing program", PEX_FINAL_STAGE, dir / "missing", "", dir / "err", "execv", ENOENT},
      {"bare missing name", PEX_FINAL_STAGE | PEX_PATH_SEARCH, "tov-no-such-program", "",
       dir / "err", "execvp", ENOENT},
      {"output in a missing directory", PEX_FINAL_STAGE, child_path, dir / "none/out", "",
       "open temporary output file", ENOENT},
      {"error file is a directory", PEX_FINAL_STAGE, child_path, "", dir.path(), "open error file",
       EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove((dir / "err").c_str());
    argv_list args{c.program};
    int status = 12345;
    error = 0;
    const char* message = pex_one(c.flags, c.program.c_str(), args.get(), "pex-test",
                                  c.outname.empty() ? nullptr : c.outname.c_str(),
                                  c.errname.empty() ? nullptr : c.errname.c_str(), &status, &error);
    EXPECT_STREQ(c.message, message);
    EXPECT_EQ(c.error_number, error);
    EXPECT_EQ(12345, status) << "status untouched";
    if (c.errname == dir / "err") {
      EXPECT_TRUE(exists(c.errname));
      EXPECT_EQ("", read_file(c.errname)) << "the child wrote nothing on its standard error";
    }
    EXPECT_TRUE(test::no_children_left());
  }
}

TEST_F(PexResults, PexOneReportsAFailedWait) {
  sigchld_ignored reaped_by_the_system;
  argv_list args = child_args({"exit", "0"}, child_path);
  int status = 12345;
  error = -1;
  EXPECT_STREQ("pex_get_status failed", pex_one(PEX_FINAL_STAGE, child_path, args.get(), "pex-test",
                                                nullptr, nullptr, &status, &error));
  EXPECT_EQ(0, error);
  EXPECT_EQ(12345, status);
}

// ---------------------------------------------------------------------------
// Pipelines in both modes.

class PexPipelines : public PexResults, public ::testing::WithParamInterface<int> {};

TEST_P(PexPipelines, ThreeStagesAndTheOutput) {
  make(GetParam());
  run_ok(0, {"out", "abc\n"});
  run_ok(0, {"cat", "out", "def\n"});
  run_ok(0, {"cat", "exit", "7"});
  std::FILE* output = pex_read_output(pipeline, 0);
  ASSERT_NE(nullptr, output);
  EXPECT_EQ("abc\ndef\n", drain_stream(output));
  int statuses[3] = {-1, -1, -1};
  ASSERT_EQ(1, pex_get_status(pipeline, 3, statuses));
  EXPECT_EQ(0, statuses[0]);
  EXPECT_EQ(0, statuses[1]);
  EXPECT_EQ(7 << 8, statuses[2]);
}

TEST_P(PexPipelines, InputFileFeedsTheFirstStage) {
  make(GetParam());
  std::FILE* input = pex_input_file(pipeline, 0, keep(dir / "in"));
  ASSERT_NE(nullptr, input);
  std::fputs("from a file\n", input);
  run_ok(0, {"cat"});
  run_ok(PEX_FINAL_STAGE, {"cat"}, dir / "out");
  int statuses[2];
  ASSERT_EQ(1, pex_get_status(pipeline, 2, statuses));
  EXPECT_EQ("from a file\n", read_file(dir / "out"));
}

TEST_P(PexPipelines, ErrorPipeIsReadThroughPexReadErr) {
  make(GetParam());
  run_ok(PEX_STDERR_TO_PIPE, {"err", "oops", "out", "x"});
  std::FILE* errors = pex_read_err(pipeline, 0);
  ASSERT_NE(nullptr, errors);
  EXPECT_EQ("oops", drain_stream(errors));
  EXPECT_EQ(nullptr, pex_read_err(pipeline, 0)) << "taken once";
  run_ok(PEX_FINAL_STAGE, {"cat"}, dir / "out");
  int status[2];
  ASSERT_EQ(1, pex_get_status(pipeline, 2, status));
  EXPECT_EQ("x", read_file(dir / "out"));
}

TEST_P(PexPipelines, MergedErrorPipeOnlyEnds) {
  make(GetParam());
  run_ok(PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE | PEX_MERGE_STDERR, {"out", "O", "err", "E"},
         dir / "out");
  std::FILE* errors = pex_read_err(pipeline, 1);
  ASSERT_NE(nullptr, errors);
  EXPECT_EQ("", drain_stream(errors));
  int status;
  ASSERT_EQ(1, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ("OE", read_file(dir / "out"));
}

TEST_P(PexPipelines, GivenEnvironmentReachesTheStageOnly) {
  make(GetParam());
  char** environ_before = environ;
  argv_list environment{"A=1", "B=two"};
  argv_list args = child_args({"env"}, child_path);
  ASSERT_EQ(nullptr, pex_run_in_environment(pipeline, PEX_FINAL_STAGE, child_path, args.get(),
                                            environment.get(), keep(dir / "out"), nullptr, &error));
  EXPECT_EQ(environ_before, environ);
  int status;
  ASSERT_EQ(1, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ("A=1\nB=two\n", read_file(dir / "out"));
}

TEST_P(PexPipelines, ReleaseEndsChildrenNeverWaitedFor) {
  make(GetParam());
  run_ok(0, {"out", "x"});
  // In temporary-file mode this start waits for the first stage: the second
  // is then started after a wait pass and must be ended at release as well.
  run_ok(PEX_FINAL_STAGE, {"sleep", "600"});
  release();
  // The fixture checks that no child is left, running or unreaped.
}

TEST_P(PexPipelines, ProcessIdsOfTheStartedStages) {
  make(GetParam());
  pid_t pids[3] = {7, 7, 7};
  EXPECT_EQ(0, pex_get_pids(pipeline, 3, pids));
  EXPECT_EQ(pids[0], -1);
  EXPECT_EQ(pids[2], -1);
  run_ok(0, {"out", "x"});
  run_ok(PEX_FINAL_STAGE, {"sleep", "600"});
  EXPECT_EQ(2, pex_get_pids(pipeline, 3, pids));
  EXPECT_GT(pids[0], 0);
  EXPECT_GT(pids[1], 0);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(pids[2], -1);
  // The last one is running: ending it by its id ends the stage.
  ASSERT_NO_FATAL_FAILURE(test::send_signal(pids[1], SIGKILL));
  int statuses[2];
  ASSERT_EQ(1, pex_get_status(pipeline, 2, statuses));
  EXPECT_TRUE(WIFSIGNALED(statuses[1]) && WTERMSIG(statuses[1]) == SIGKILL) << statuses[1];
  pid_t after[1] = {0};
  EXPECT_EQ(1, pex_get_pids(pipeline, 1, after));
  EXPECT_EQ(after[0], pids[0]);
}

TEST_P(PexPipelines, NothingToReadAfterAFinalStage) {
  make(GetParam());
  run_ok(PEX_FINAL_STAGE, {"exit", "0"});
  errno = EDOM;
  EXPECT_EQ(nullptr, pex_read_output(pipeline, 0));
  EXPECT_EQ(nullptr, pex_read_err(pipeline, 0));
  EXPECT_EQ(EDOM, errno);
}

TEST_P(PexPipelines, OutputIsHandedOutOnce) {
  make(GetParam());
  run_ok(0, {"out", "once"});
  std::FILE* output = pex_read_output(pipeline, 1);
  ASSERT_NE(nullptr, output);
  EXPECT_EQ("once", drain_stream(output));
  errno = EDOM;
  EXPECT_EQ(nullptr, pex_read_output(pipeline, 1));
  EXPECT_EQ(EDOM, errno);
}

// Taking a pipe's output completes the pipeline; taking a file's leaves it
// open, and the next stage reads the caller's standard input.
TEST_P(PexPipelines, StageAfterTheOutputWasTaken) {
  const bool pipes = GetParam() == PEX_PREFER_PIPES;
  make(GetParam());
  run_ok(0, {"out", "taken"});
  std::FILE* output = pex_read_output(pipeline, 0);
  ASSERT_NE(nullptr, output);
  EXPECT_EQ("taken", drain_stream(output));

  // Standard input for the next stage: a file of known content on
  // descriptor 0, the test's own put back afterwards.
  write_file(dir / "stdin", "from standard input\n");
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  const int file = open((dir / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(0, dup2(file, 0));
  close(file);
  error = -1;
  const char* message = run(PEX_FINAL_STAGE, {"cat"}, dir / "out");
  dup2(saved_stdin, 0);
  close(saved_stdin);

  if (pipes) {
    EXPECT_STREQ("pipeline already complete", message);
    EXPECT_EQ(0, error);
    EXPECT_FALSE(exists(dir / "out")) << "nothing was set up";
    return;
  }
  ASSERT_EQ(nullptr, message) << message << ": " << std::strerror(error);
  int statuses[2] = {-1, -1};
  ASSERT_EQ(1, pex_get_status(pipeline, 2, statuses));
  EXPECT_EQ(0, statuses[1]);
  EXPECT_EQ("from standard input\n", read_file(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(Pex, PexPipelines, ::testing::Values(PEX_PREFER_PIPES, 0),
                         [](const auto& param_info) {
                           return std::string(param_info.param != 0 ? "Pipes" : "TemporaryFiles");
                         });

TEST_F(PexResults, InputPipeFeedsTheFirstStage) {
  make(PEX_PREFER_PIPES);
  std::FILE* input = pex_input_pipe(pipeline, 0);
  ASSERT_NE(nullptr, input);
  run_ok(0, {"cat"});
  run_ok(0, {"cat"});
  std::fputs("through a pipe\n", input);
  std::fclose(input);
  std::FILE* output = pex_read_output(pipeline, 0);
  ASSERT_NE(nullptr, output);
  EXPECT_EQ("through a pipe\n", drain_stream(output));
}

TEST_F(PexResults, InputPipeNeedsPipeMode) {
  make(0);
  errno = 0;
  EXPECT_EQ(nullptr, pex_input_pipe(pipeline, 0));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(PexResults, TemporaryFilesAreDeletedUnlessKept) {
  for (int flags : {0, static_cast<int>(PEX_KEEP_TEMPS)}) {
    SCOPED_TRACE(flags);
    make(flags);
    run_ok(0, {"out", "one"});
    run_ok(0, {"cat"}, dir / "mid");  // a caller's name between stages
    run_ok(0, {"cat"});
    std::FILE* output = pex_read_output(pipeline, 0);
    ASSERT_NE(nullptr, output);
    EXPECT_EQ("one", drain_stream(output));
    const std::vector<std::string> made = new_temp_files();
    EXPECT_EQ(2u, made.size());
    EXPECT_TRUE(exists(dir / "mid"));
    release();
    if (flags == 0) {
      EXPECT_EQ(std::vector<std::string>{}, new_temp_files());
      EXPECT_FALSE(exists(dir / "mid"));
    } else {
      EXPECT_EQ(made, new_temp_files());
      EXPECT_TRUE(exists(dir / "mid"));
      for (const std::string& name : made) std::remove(name.c_str());
      std::remove((dir / "mid").c_str());
    }
  }
}

TEST_F(PexResults, TemporaryFilesFromABaseName) {
  make(0, keep(dir / "stage"));
  run_ok(PEX_OUTNAME_SUFFIX, {"out", "suffixed"}, ".1");
  EXPECT_TRUE(exists(dir / "stage.1"));
  run_ok(PEX_FINAL_STAGE, {"cat"}, dir / "out");
  int status = -1;
  ASSERT_EQ(1, pex_get_status(pipeline, 1, &status));
  release();
  EXPECT_EQ("suffixed", read_file(dir / "out"));
  EXPECT_FALSE(exists(dir / "stage.1"));
}

TEST_F(PexResults, StatusesBeyondTheStagesAreZero) {
  make(PEX_PREFER_PIPES);
  run_ok(0, {"exit", "1"});
  run_ok(PEX_FINAL_STAGE, {"cat", "exit", "2"});
  int statuses[4] = {-1, -1, -1, -1};
  ASSERT_EQ(1, pex_get_status(pipeline, 4, statuses));
  EXPECT_EQ((std::vector<int>{0x100, 0x200, 0, 0}), std::vector<int>(statuses, statuses + 4));

  int again[2] = {-1, -1};
  ASSERT_EQ(1, pex_get_status(pipeline, 2, again)) << "a second call only copies";
  EXPECT_EQ(0x100, again[0]);
  EXPECT_EQ(0x200, again[1]);
  EXPECT_EQ(1, pex_get_status(pipeline, 0, nullptr));
}

TEST_F(PexResults, StatusOfNothingWantedStillWaits) {
  make(0);
  run_ok(PEX_FINAL_STAGE, {"exit", "0"});
  EXPECT_EQ(1, pex_get_status(pipeline, 0, nullptr));
  EXPECT_TRUE(test::no_children_left());
}

TEST_F(PexResults, TimesOfEachStage) {
  make(PEX_TIME_STAGES | PEX_PREFER_PIPES);
  run_ok(0, {"spin", "150"});
  run_ok(PEX_FINAL_STAGE, {"cat"}, dir / "out");
  pex_stage_time times[3];
  std::memset(static_cast<void*>(times), 0xff, sizeof times);
  ASSERT_EQ(1, pex_get_times(pipeline, 3, times));
  const std::uint64_t spun = (times[0].user_sec + times[0].system_sec) * 1000000 +
                             times[0].user_usec + times[0].system_usec;
  EXPECT_GE(spun, 100000u);
  EXPECT_LT(times[1].user_usec, 1000000u);
  EXPECT_LT(times[1].system_usec, 1000000u);
  EXPECT_EQ(0u,
            times[2].user_sec + times[2].user_usec + times[2].system_sec + times[2].system_usec);
}

TEST_F(PexResults, NoTimesWithoutTheFlag) {
  make(0);
  run_ok(PEX_FINAL_STAGE, {"exit", "0"});
  pex_stage_time times[1];
  EXPECT_EQ(0, pex_get_times(pipeline, 1, times));
  int status = -1;
  EXPECT_EQ(1, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ(0, status);
}

// A wait that fails (here: the system reaped the child, as it does while
// SIGCHLD is ignored) leaves its stage unwaited, and no getter ever copies
// the entry that it did not fill.
TEST_F(PexResults, FailedWaitLeavesTheCallersArraysAlone) {
  make(PEX_TIME_STAGES);
  sigchld_ignored reaped_by_the_system;
  run_ok(PEX_FINAL_STAGE, {"exit", "3"});
  int statuses[1] = {12345};
  EXPECT_EQ(0, pex_get_status(pipeline, 1, statuses));
  EXPECT_EQ(12345, statuses[0]);
  EXPECT_EQ(0, pipeline->waited_count) << "not marked waited";
  pex_stage_time times[1] = {{7, 7, 7, 7}};
  EXPECT_EQ(0, pex_get_times(pipeline, 1, times)) << "nothing was recorded to copy";
  EXPECT_EQ(7u, times[0].user_sec);
  EXPECT_EQ(0, pex_get_status(pipeline, 1, statuses));
  EXPECT_EQ(12345, statuses[0]);
}

TEST_F(PexResults, OutputFileIsNotHandedOutWhileItsWriterIsUnwaited) {
  make(0);
  sigchld_ignored reaped_by_the_system;
  run_ok(0, {"out", "still here"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    errno = 0;
    EXPECT_EQ(nullptr, pex_read_output(pipeline, 0));
    EXPECT_EQ(ECHILD, errno);
    EXPECT_NE(nullptr, pipeline->input_name) << "the file is still the output";
  }
}

TEST_F(PexResults, FailedCloseOfTheInputStreamIsReported) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full to make fclose fail";
  make(0);
  std::FILE* input = pex_input_file(pipeline, 0, "/dev/full");
  ASSERT_NE(nullptr, input);
  std::fputs("more than nothing", input);
  EXPECT_STREQ("closing pipeline input file", run(PEX_FINAL_STAGE, {"cat"}));
  EXPECT_EQ(ENOSPC, error);
  EXPECT_EQ(nullptr, pipeline->input_stream);
  EXPECT_STREQ("/dev/full", pipeline->input_name);
  EXPECT_EQ(0, pipeline->stage_count);
}

// Each stage's file made from the base is written through the descriptor
// that made it, and that descriptor is closed once the stage has started:
// the fixture counts the descriptors after release.
TEST_F(PexResults, TemporaryFilesFromABaseLeaveNoDescriptor) {
  for (const char* base : {"stage", "stageXXXXXX"}) {
    SCOPED_TRACE(base);
    make(0, keep(dir / base));
    const int fds_at_start = test::count_open_fds();
    run_ok(0, {"out", "a"});
    run_ok(0, {"cat", "out", "b"});
    run_ok(0, {"cat", "out", "c"});
    // A stage's process descriptor is held until it has been waited for;
    // the one descriptor left reads the last stage's file.
    ASSERT_EQ(1, pex_wait_timeout(pipeline, -1));
    EXPECT_EQ(fds_at_start + 1, test::count_open_fds()) << "one descriptor per stage leaked";
    std::FILE* output = pex_read_output(pipeline, 0);
    ASSERT_NE(nullptr, output);
    EXPECT_EQ("abc", drain_stream(output));
    int statuses[3];
    ASSERT_EQ(1, pex_get_status(pipeline, 3, statuses));
    release();
    EXPECT_EQ(std::vector<std::string>{}, test::list_dir(dir.path()));
  }
}

// A base of exactly six "X" characters is a template by itself: the files
// are made in the current directory under names of six characters.
TEST_F(PexResults, TemporaryBaseOfExactlySixX) {
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  make(0, "XXXXXX");
  run_ok(0, {"out", "six"});
  const std::vector<std::string> made = test::list_dir(dir.path());
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ(6u, made[0].size());
  EXPECT_NE("XXXXXX", made[0]);
  std::FILE* output = pex_read_output(pipeline, 0);
  ASSERT_NE(nullptr, output);
  EXPECT_EQ("six", drain_stream(output));
  release();
  EXPECT_EQ(std::vector<std::string>{}, test::list_dir(dir.path()));
  std::filesystem::current_path(cwd);
}

// A temporary file that cannot be made is a failed stage start, not the
// end of the calling process.
TEST_F(PexResults, TemporaryFileThatCannotBeMadeFailsTheStageStart) {
  struct {
    const char* label;
    std::string base;
    int flags;
  } const cases[] = {
      {"base in a missing directory", dir / "missing/stage", 0},
      {"suffix under a base in a missing directory", dir / "missing/stage", PEX_OUTNAME_SUFFIX},
      {"base name too long", dir / std::string(5000, 'n'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make(0, keep(c.base));
    error = 0;
    const char* message = run(c.flags, {"out", "x"}, c.flags != 0 ? ".s" : "");
    if (c.flags == 0) {
      EXPECT_STREQ("could not create temporary file", message);
      EXPECT_NE(0, error);
    } else {
      EXPECT_STREQ("open temporary output file", message);
      EXPECT_EQ(ENOENT, error);
    }
    EXPECT_EQ(0, pipeline->stage_count);
    release();
  }
}

TEST_F(PexResults, ReleaseClosesAnUnusedInputFile) {
  make(0);
  std::FILE* input = pex_input_file(pipeline, 0, keep(dir / "in"));
  ASSERT_NE(nullptr, input);
  std::fputs("never read", input);
  release();
  EXPECT_EQ("never read", read_file(dir / "in"));
}

TEST_F(PexResults, FailedStartLeavesNoChild) {
  make(PEX_PREFER_PIPES);
  run_ok(0, {"exit", "0"});
  argv_list args{dir / "missing"};
  EXPECT_STREQ("execv", pex_run(pipeline, PEX_FINAL_STAGE, args.program(), args.get(), nullptr,
                                nullptr, &error));
  EXPECT_EQ(ENOENT, error);
  EXPECT_EQ(1, pipeline->stage_count);
  int status = -1;
  ASSERT_EQ(1, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ(0, status);
}

}  // namespace
}  // namespace tov

namespace tov {
namespace {

// ---------------------------------------------------------------------------
// Ending stages: signals, timed waits, the working directory, and a release
// that always ends.

// Polls `ready` until it holds or ten seconds have passed.
bool eventually(const std::function<bool()>& ready) {
  // By the clock: a signal cuts each sleep short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    usleep(10000);
  }
  return ready();
}

// Sends SIGKILL to `pid` only while it is the process whose argument vector
// is `command` (each argument followed by a NUL). The process descriptor is
// taken first, so the check and the signal are about the same process.
void kill_if_still(pid_t pid, const std::string& command) {
  const int process_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
  if (process_fd < 0) return;
  if (read_file("/proc/" + std::to_string(pid) + "/cmdline") == command)
    syscall(SYS_pidfd_send_signal, process_fd, SIGKILL, nullptr, 0u);
  close(process_fd);
}

// The state letter of a process in /proc ('S', 'T', 'Z', ...); '?' if gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() ? stat[close_paren + 2]
                                                                           : '?';
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

TEST_F(PexResults, SignalAndTimedWaitReachOnlyRunningStages) {
  make(PEX_PREFER_PIPES | PEX_TIME_STAGES);
  run_ok(0, {"exit", "3"});
  run_ok(PEX_FINAL_STAGE, {"sleep", "600"});
  pid_t pids[2];
  ASSERT_EQ(2, pex_get_pids(pipeline, 2, pids));
  ASSERT_TRUE(eventually([&] { return process_state(pids[0]) == 'Z'; }));

  EXPECT_EQ(0, pex_wait_timeout(pipeline, 0)) << "the second stage runs";
  EXPECT_EQ(0, pex_wait_timeout(pipeline, 30));
  EXPECT_EQ(1, pipeline->waited_count) << "the first, ended, was reaped meanwhile";
  EXPECT_EQ(1, pex_signal(pipeline, SIGUSR1)) << "only the one still running";
  EXPECT_EQ(1, pex_wait_timeout(pipeline, -1));
  EXPECT_EQ(0, pex_signal(pipeline, SIGUSR1)) << "nothing left to signal";

  int statuses[2];
  ASSERT_EQ(1, pex_get_status(pipeline, 2, statuses));
  EXPECT_TRUE(WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) == 3) << statuses[0];
  EXPECT_TRUE(WIFSIGNALED(statuses[1]) && WTERMSIG(statuses[1]) == SIGUSR1) << statuses[1];
  pex_stage_time times[2];
  EXPECT_EQ(1, pex_get_times(pipeline, 2, times));
}

// A signal the system refuses is reported, after the other stages got it;
// a stage that has ended (reaped or not) is no failure.
TEST_F(PexResults, RefusedSignalIsReported) {
  for (int flags : {int{PEX_PREFER_PIPES}, PEX_PREFER_PIPES | PEX_PROCESS_GROUP}) {
    SCOPED_TRACE(flags);
    make(flags);
    run_ok(0, {"exit", "0"});
    run_ok(PEX_FINAL_STAGE, {"sleep", "600"});
    pid_t pids[2];
    ASSERT_EQ(2, pex_get_pids(pipeline, 2, pids));
    ASSERT_TRUE(eventually([&] { return process_state(pids[0]) == 'Z'; }));
    errno = 0;
    EXPECT_EQ(-1, pex_signal(pipeline, 1000)) << "no such signal";
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(1, pex_signal(pipeline, SIGTERM));
    int statuses[2];
    ASSERT_EQ(1, pex_get_status(pipeline, 2, statuses));
    EXPECT_TRUE(WIFSIGNALED(statuses[1]) && WTERMSIG(statuses[1]) == SIGTERM) << statuses[1];
    EXPECT_EQ(0, pex_signal(pipeline, 1000)) << "nothing left to signal";
    release();
  }
}

// A stage that a SIGCHLD handler of the application (or anyone) has reaped
// is neither signalled nor waited for again; its wait fails with ECHILD.
TEST_F(PexResults, StageReapedBySomeoneElseIsLeftAlone) {
  make(0);
  run_ok(PEX_FINAL_STAGE, {"exit", "0"});
  pid_t pid;
  ASSERT_EQ(1, pex_get_pids(pipeline, 1, &pid));
  int raw;
  ASSERT_EQ(pid, test::again_on_eintr([&] { return waitpid(pid, &raw, 0); }));
  EXPECT_EQ(0, pex_signal(pipeline, SIGTERM));
  errno = 0;
  int status;
  EXPECT_EQ(0, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ(ECHILD, errno);
  errno = 0;
  EXPECT_EQ(-1, pex_wait_timeout(pipeline, 0));
  EXPECT_EQ(ECHILD, errno);
  const auto start = std::chrono::steady_clock::now();
  release();
  EXPECT_LT(elapsed_ms(start), 500) << "nothing to wait the grace for";
}

TEST_F(PexResults, StageRunsInTheGivenDirectory) {
  const std::string sub = dir / "sub";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  ASSERT_EQ(0, symlink(child_path, (sub + "/tool").c_str()));
  make(0);
  argv_list args{"./tool", "touch", "marker", "out", "ran"};
  ASSERT_EQ(nullptr, pex_run_in_directory(pipeline, PEX_FINAL_STAGE, "./tool", args.get(), nullptr,
                                          sub.c_str(), keep(dir / "out"), nullptr, &error))
      << std::strerror(error);
  int status;
  ASSERT_EQ(1, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ(0, status);
  EXPECT_TRUE(exists(sub + "/marker"));
  EXPECT_EQ("ran", read_file(dir / "out")) << "the output name is the caller's, not the child's";
  release();

  make(0);
  EXPECT_STREQ("chdir",
               pex_run_in_directory(pipeline, PEX_FINAL_STAGE, "./tool", args.get(), nullptr,
                                    keep(dir / "missing"), nullptr, nullptr, &error));
  EXPECT_EQ(ENOENT, error);
  EXPECT_EQ(0, pipeline->stage_count);
}

// Release ends a stage whatever it does with SIGTERM, within the stop grace
// and a margin, and leaves neither a zombie nor a descriptor (the fixture
// counts them).
TEST_F(PexResults, ReleaseEndsEveryStageWithinTheGrace) {
  constexpr int grace_ms = 300;
  const std::string marker = dir / "ready", grandchild = dir / "grandchild";
  const std::string sleep_command(
      "sleep\0"
      "600\0",
      10);
  struct release_case {
    const char* label;
    std::vector<std::string> script;  // of /bin/sh when it starts with "sh"
    int pipeline_flags;
    bool waits_the_grace;
    std::function<bool(pid_t)> ready;
  } const cases[] = {
      {"stage that ignores SIGTERM",
       {child_path, "ignore", "15", "touch", marker, "sleep", "600"},
       0,
       true,
       [&](pid_t) { return exists(marker); }},
      {"stopped stage",
       {child_path, "stop", "sleep", "600"},
       0,
       false,
       [&](pid_t pid) { return process_state(pid) == 'T'; }},
      {"stage whose child keeps its output pipe open",
       {"/bin/sh", "-c", "sleep 600 & echo $! > " + grandchild + "; touch " + marker + "; wait"},
       PEX_PREFER_PIPES,
       false,
       // Ready once the grandchild runs "sleep 600": until its exec its
       // argument vector is the shell's, and the check that ends it below
       // would pass it over, leaving it to hold the test's standard error.
       [&](pid_t) {
         const pid_t left = static_cast<pid_t>(std::atoi(read_file(grandchild).c_str()));
         return exists(marker) && left > 0 &&
                read_file("/proc/" + std::to_string(left) + "/cmdline") == sleep_command;
       }},
  };
  for (const release_case& c : cases) {
    SCOPED_TRACE(c.label);
    std::remove(marker.c_str());
    std::remove(grandchild.c_str());
    make(c.pipeline_flags);
    pex_set_stop_grace(pipeline, grace_ms);
    argv_list args(c.script);
    const int stage_flags = (c.pipeline_flags & PEX_PREFER_PIPES) != 0 ? 0 : PEX_FINAL_STAGE;
    ASSERT_EQ(nullptr,
              pex_run(pipeline, stage_flags, args.program(), args.get(), nullptr, nullptr, &error));
    pid_t pid;
    ASSERT_EQ(1, pex_get_pids(pipeline, 1, &pid));
    ASSERT_TRUE(eventually([&] { return c.ready(pid); }));

    const auto start = std::chrono::steady_clock::now();
    release();
    const std::int64_t took = elapsed_ms(start);
    EXPECT_LT(took, grace_ms + 3000);
    if (c.waits_the_grace) {
      EXPECT_GE(took, grace_ms) << "killed before the grace ran out";
    }
    int status;
    EXPECT_EQ(-1, waitpid(pid, &status, WNOHANG)) << "no zombie";
    EXPECT_EQ(ECHILD, errno);

    // The grandchild is no child of ours: it is ended here through a process
    // descriptor, and only while that still names a "sleep 600" (the pid read
    // from the file may have been given to another process by now).
    if (exists(grandchild)) {
      const pid_t left = static_cast<pid_t>(std::atoi(read_file(grandchild).c_str()));
      if (left > 0) kill_if_still(left, sleep_command);
    }
  }
}

}  // namespace
}  // namespace tov

namespace tov {
namespace {

// A file between two stages is read through the descriptor made when it was
// created: whoever renames another file into its place between the stages
// (the owner of the directory can, sticky bit or not) changes nothing the
// next stage or pex_read_output reads.
TEST_F(PexResults, FileSwappedByNameBetweenStagesIsNotRead) {
  struct {
    const char* label;
    const char* outname;  // of the first stage; null: a name made by the pipeline
    bool read_output;     // read through pex_read_output instead of a second stage
  } const cases[] = {
      {"temporary file, next stage", nullptr, false},
      {"temporary file, read output", nullptr, true},
      {"caller's file, next stage", "between", false},
      {"caller's file, read output", "between", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    make(0);
    run_ok(0, {"out", "genuine"}, c.outname != nullptr ? dir / c.outname : "");
    ASSERT_NE(nullptr, pipeline->input_name);
    const std::string name = pipeline->input_name;
    ASSERT_EQ(1, pex_wait_timeout(pipeline, -1)) << "the first stage has written";
    write_file(dir / "swap", "INJECTED");
    ASSERT_EQ(0, std::rename((dir / "swap").c_str(), name.c_str()));

    std::string seen;
    if (c.read_output) {
      std::FILE* output = pex_read_output(pipeline, 0);
      ASSERT_NE(nullptr, output);
      seen = drain_stream(output);
    } else {
      run_ok(PEX_FINAL_STAGE, {"cat"}, dir / "final");
      int statuses[2];
      ASSERT_EQ(1, pex_get_status(pipeline, 2, statuses));
      seen = read_file(dir / "final");
    }
    EXPECT_EQ("genuine", seen);
    release();
    std::remove(name.c_str());
  }
}

}  // namespace
}  // namespace tov

namespace tov {
namespace {

// The pid of a stage reused: an application whose SIGCHLD handler reaps
// every ended child (waitpid(-1, ..., WNOHANG), a common pattern) reaps a
// stage behind the pipeline's back; its next child may then get the stage's
// pid. Release must neither signal nor reap that child. The pid is reused on
// purpose: in a PID namespace of its own, ns_last_pid is set so that the
// next fork gets the stage's old number.

volatile sig_atomic_t last_reaped = 0;

void reap_every_ended_child(int) {
  const int saved_errno = errno;
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) last_reaped = pid;
  errno = saved_errno;
}

// Runs as the first process of the namespace; "" when all went well, a text
// starting "skip: " when the system does not allow the setup.
std::string reuse_a_reaped_stages_pid() {
  struct sigaction action {};
  action.sa_handler = reap_every_ended_child;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &action, nullptr);

  pex_pipeline* pipeline = pex_init(0, "pex-test", nullptr);
  argv_list args = child_args({"exit", "0"}, child_path);
  int error = 0;
  if (pex_run(pipeline, PEX_FINAL_STAGE, child_path, args.get(), nullptr, nullptr, &error) !=
      nullptr)
    return "the stage did not start";
  pid_t stage = -1;
  pex_get_pids(pipeline, 1, &stage);
  for (int i = 0; i < 5000 && last_reaped != stage; ++i) usleep(1000);
  if (last_reaped != stage) return "the application's handler did not reap the stage";
  signal(SIGCHLD, SIG_DFL);

  std::FILE* last_pid = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (last_pid == nullptr) return "skip: ns_last_pid cannot be written";
  std::fprintf(last_pid, "%d", static_cast<int>(stage) - 1);
  if (std::fclose(last_pid) != 0) return "skip: ns_last_pid cannot be written";
  const pid_t own = fork();
  if (own == 0) {
    usleep(300000);
    _exit(7);
  }
  if (own != stage) {
    if (own > 0) waitpid(own, nullptr, 0);
    return "skip: the next fork did not get the stage's pid";
  }

  pex_free(pipeline);
  int status = 0;
  if (waitpid(own, &status, 0) != own)
    return "the application's own child was reaped by the pipeline";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 7)
    return "the application's own child was ended, status " + std::to_string(status);
  return "";
}

TEST(PexPidReuse, ReleaseLeavesAlonePidReusedAfterTheApplicationReapedTheStage) {
  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  const pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    close(report[0]);
    auto say = [&](const std::string& text) {
      if (write(report[1], text.data(), text.size()) < 0) _exit(2);
    };
    if (unshare(CLONE_NEWPID) != 0) {
      say("skip: no new PID namespace here");
      _exit(0);
    }
    const pid_t first = fork();
    if (first == 0) {
      // Ends with the process that runs the test's deadline.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      say(reuse_a_reaped_stages_pid());
      _exit(0);
    }
    int status;
    if (first > 0) waitpid(first, &status, 0);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  bool in_time = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    struct pollfd entry {
      report[0], POLLIN, 0
    };
    const int ready = poll(&entry, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      in_time = false;
      break;
    }
    char buffer[256];
    const ssize_t n = test::again_on_eintr([&] { return read(report[0], buffer, sizeof buffer); });
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(report[0]);
  if (!in_time) kill(outer, SIGKILL);
  int status;
  test::again_on_eintr([&] { return waitpid(outer, &status, 0); });
  ASSERT_TRUE(in_time) << "the namespace did not finish in time";
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text.substr(6);
  EXPECT_EQ("", text);
}

}  // namespace
}  // namespace tov

// ---------------------------------------------------------------------------
// Streams handed out as descriptors, an existing input file, the null
// device, process groups.

namespace tov {
namespace {

// Waits up to 10 s for the process `pid` (not ours) to be gone.
bool gone_within_10s(int pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!test::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(10000);
  }
  return true;
}

TEST_P(PexPipelines, OutputAndErrorAsDescriptorsOwnedByTheCaller) {
  make(GetParam());
  run_ok(PEX_STDERR_TO_PIPE, {"out", "abc", "err", "oops"});
  const int out = pex_read_output_fd(pipeline);
  const int err = pex_read_err_fd(pipeline);
  ASSERT_GT(out, 2);
  ASSERT_GT(err, 2);
  EXPECT_NE(0, fcntl(out, F_GETFD) & FD_CLOEXEC);
  EXPECT_NE(0, fcntl(err, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ("abc", test::drain_fd(out));
  EXPECT_EQ("oops", test::drain_fd(err));
  // Each is given once; the caller closes them, and release does not again.
  errno = 0;
  EXPECT_EQ(-1, pex_read_output_fd(pipeline));
  EXPECT_EQ(-1, pex_read_err_fd(pipeline));
  EXPECT_EQ(nullptr, pex_read_output(pipeline, 0));
  EXPECT_EQ(0, errno);
  close(out);
  close(err);
  int status = -1;
  ASSERT_EQ(1, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ(0, status);
}

TEST_F(PexResults, InputPipeAsADescriptor) {
  make(PEX_PREFER_PIPES);
  const int in = pex_input_pipe_fd(pipeline);
  ASSERT_GT(in, 2);
  EXPECT_NE(0, fcntl(in, F_GETFD) & FD_CLOEXEC);
  run_ok(0, {"cat"});
  ASSERT_EQ(5, write(in, "piped", 5));
  close(in);
  const int out = pex_read_output_fd(pipeline);
  ASSERT_GT(out, 2);
  EXPECT_EQ("piped", test::drain_fd(out));
  close(out);
  // Not in temporary-file mode, and not after another input.
  release();
  make(0);
  errno = 0;
  EXPECT_EQ(-1, pex_input_pipe_fd(pipeline));
  EXPECT_EQ(EINVAL, errno);
}

// The file is opened read-only: it may be unwritable, and it is neither cut
// nor changed; an input chosen once cannot be chosen again.
TEST_P(PexPipelines, ExistingFileAsInputIsReadAndLeftAsItWas) {
  make(GetParam());
  const std::string name = dir / "in";
  write_file(name, "line one\nline two\n", 0444);
  struct stat before {};
  ASSERT_EQ(0, stat(name.c_str(), &before));
  ASSERT_EQ(0, pex_input_open(pipeline, name.c_str()));
  errno = 0;
  EXPECT_EQ(-1, pex_input_open(pipeline, name.c_str()));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(nullptr, pex_input_file(pipeline, 0, keep(dir / "other")));
  run_ok(0, {"cat"});
  const int out = pex_read_output_fd(pipeline);
  ASSERT_GT(out, 2);
  EXPECT_EQ("line one\nline two\n", test::drain_fd(out));
  close(out);
  int status = -1;
  ASSERT_EQ(1, pex_get_status(pipeline, 1, &status));
  struct stat after {};
  ASSERT_EQ(0, stat(name.c_str(), &after));
  EXPECT_EQ("line one\nline two\n", read_file(name));
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mode, after.st_mode);
}

TEST_F(PexResults, MissingInputFileIsNotCreated) {
  make(0);
  const std::string name = dir / "missing";
  errno = 0;
  EXPECT_EQ(-1, pex_input_open(pipeline, name.c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(exists(name));
}

// Each of the three streams on the null device, as the stage sees them.
TEST_P(PexPipelines, NullDeviceForEachStream) {
  make(GetParam());
  ASSERT_EQ(0, pex_input_open(pipeline, nullptr));
  const std::string listing = dir / "links";
  // The shell's own descriptors, read by a command of its own.
  argv_list args(
      {"sh", "-c",
       "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$links\" > " +
           listing});
  ASSERT_EQ(nullptr,
            pex_run(pipeline, PEX_FINAL_STAGE | PEX_PATH_SEARCH | PEX_NULL_STDOUT | PEX_NULL_STDERR,
                    args.program(), args.get(), nullptr, nullptr, &error))
      << std::strerror(error);
  int status = -1;
  ASSERT_EQ(1, pex_get_status(pipeline, 1, &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ("/dev/null\n/dev/null\n/dev/null\n", read_file(listing));
}

TEST_F(PexResults, NullErrorWithTheErrorPipeIsRefused) {
  make(PEX_PREFER_PIPES);
  EXPECT_STREQ("both ERRNAME and PEX_STDERR_TO_PIPE specified.",
               run(PEX_NULL_STDERR | PEX_STDERR_TO_PIPE, {"exit", "0"}));
}

// Every stage that runs at once is in one new group, led by the first; a
// signal reaches a grandchild in it, and so does release.
TEST_F(PexResults, ProcessGroupTakesEveryStageAndTheirChildren) {
  for (bool by_release : {false, true}) {
    SCOPED_TRACE(by_release ? "release" : "pex_signal");
    make(PEX_PREFER_PIPES | PEX_PROCESS_GROUP);
    run_ok(0, {"sleep", "60"});
    argv_list shell({"sh", "-c", "sleep 60 & echo $!; wait"});
    ASSERT_EQ(nullptr, pex_run(pipeline, PEX_PATH_SEARCH, shell.program(), shell.get(), nullptr,
                               nullptr, &error));
    pid_t pids[2];
    ASSERT_EQ(2, pex_get_pids(pipeline, 2, pids));
    EXPECT_EQ(pids[0], getpgid(pids[0]));
    EXPECT_EQ(pids[0], getpgid(pids[1]));
    EXPECT_NE(getpgrp(), pids[0]);
    const int out = pex_read_output_fd(pipeline);
    ASSERT_GT(out, 2);
    char line[32] = {};
    std::size_t got = 0;
    while (got < sizeof line - 1 && (got == 0 || line[got - 1] != '\n')) {
      const ssize_t n = test::again_on_eintr([&] { return read(out, line + got, 1); });
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const int grandchild = std::atoi(line);
    ASSERT_GT(grandchild, 1) << line;
    EXPECT_EQ(pids[0], getpgid(grandchild));
    if (by_release) {
      pex_set_stop_grace(pipeline, 5000);
      release();
    } else {
      EXPECT_EQ(1, pex_signal(pipeline, SIGTERM));
      int statuses[2];
      ASSERT_EQ(1, pex_get_status(pipeline, 2, statuses));
      EXPECT_TRUE(WIFSIGNALED(statuses[0]));
      EXPECT_TRUE(WIFSIGNALED(statuses[1]));
      // Every stage has been waited for: the group is not signalled again.
      EXPECT_EQ(0, pex_signal(pipeline, SIGTERM));
      release();
    }
    close(out);
    EXPECT_TRUE(gone_within_10s(grandchild));
  }
}

// In temporary-file mode the stages never run at once: each leads a group.
TEST_F(PexResults, ProcessGroupInTemporaryFileModeIsOnePerStage) {
  make(PEX_PROCESS_GROUP);
  run_ok(0, {"out", "x"});
  run_ok(0, {"cat"});
  pid_t pids[2];
  ASSERT_EQ(2, pex_get_pids(pipeline, 2, pids));
  EXPECT_EQ(pids[1], getpgid(pids[1]));
  int statuses[2];
  ASSERT_EQ(1, pex_get_status(pipeline, 2, statuses));
}

}  // namespace
}  // namespace tov
