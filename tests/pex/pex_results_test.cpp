// Pipelines over the POSIX back end with real children of the helper
// program: results, output and error streams, release and the one-shot run.
// Every test ends with no descriptor, child or temporary file left over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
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
    EXPECT_EQ(fds_at_start, test::count_open_fds()) << "one descriptor per stage leaked";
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
