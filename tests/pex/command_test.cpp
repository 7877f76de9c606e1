// The C++ face's handle on a running program: command, child, child_pipe,
// stdio and timeout_error, over the helper child and plain host programs
// (sh, cat, sleep).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "pex/process.h"
#include "pex_test_util.h"

namespace tov {
namespace {

using std::chrono::milliseconds;
using test::exists;
using test::no_children_left;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

// Registered during static initialisation, before any test runs. GoogleTest takes ownership of the
// environment, so nothing here deletes it; the variable exists only so that the call is made.
[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new test::tmpdir_environment);

const std::string helper = TOV_TEST_CHILD_PATH;

// The helper child running a script.
command script(std::vector<std::string> words) {
  // The words form one flat list in which an action is followed by its operands, as in {"out",
  // "x", "exit", "4"}. The command is returned by value, so a test can chain further settings onto
  // it before starting it.
  command c(helper);
  c.args(std::move(words));
  return c;
}

// The steady clock keeps the measured spans free of changes to the wall clock. The cast drops
// fractions, so 1999.9 ms counts as 1999 and cannot satisfy a lower bound of 2000 ms by rounding.
milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// Waits up to 10 s for a process that is not ours to be gone.
bool gone_within_10s(int pid) {
  // Polling is needed because a grandchild cannot be waited for from this process. The state is
  // tested before the deadline, so a process that has already gone gives true at once.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!test::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One line from a pipe, byte by byte (nothing after it is taken).
std::string read_line(child_pipe& pipe) {
  // The newline is kept in the result. If the stream ends before one, the text so far is returned,
  // perhaps empty; atoi then gives 0, which the check for a grandchild id above 1 rejects.
  std::string line;
  char c;
  while (pipe.read_some(&c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// Every test on this fixture also checks for leftovers. The locals of a test body are destroyed
// before TearDown runs, so a child or pipe whose destructor fails to clean up shows here as a
// remaining process or a higher descriptor count.
class Command : public ::testing::Test {
 public:
  void SetUp() override { fds_before = test::count_open_fds(); }
  void TearDown() override {
    EXPECT_TRUE(no_children_left());
    EXPECT_EQ(fds_before, test::count_open_fds()) << "a descriptor leaked";
  }

  // Constructed before SetUp and destroyed after TearDown, so a descriptor it might hold would be
  // in both counts and not look like a leak.
  test::scratch_dir dir;
  int fds_before = 0;
};

// ---------------------------------------------------------------------------
// values

TEST(CommandValues, ExitStatusDefaultsToExitedWithZero) {
  static_assert(std::is_nothrow_default_constructible_v<exit_status>);
  const std::vector<exit_status> statuses(3);
  for (const exit_status& s : statuses) {
    EXPECT_TRUE(s);
    EXPECT_TRUE(s.exited());
    EXPECT_EQ(0, s.code());
    EXPECT_EQ("exited with 0", s.to_string());
  }
  EXPECT_EQ(exit_status(0), exit_status());
  EXPECT_EQ(exit_status(), output_result{}.status);
}

TEST(CommandValues, HandlesAreMoveOnlyAndCommandsAreValues) {
  // These are checked at compile time, so a change that makes a handle copyable or lets its move
  // throw breaks the build and not just a test run.
  static_assert(!std::is_copy_constructible_v<child>);
  static_assert(std::is_nothrow_move_constructible_v<child>);
  static_assert(!std::is_copy_constructible_v<child_pipe>);
  static_assert(std::is_nothrow_move_assignable_v<child_pipe>);
  static_assert(std::is_copy_constructible_v<command>);
  static_assert(std::is_base_of_v<std::system_error, timeout_error>);
  // The C++ flags must keep the values of the C constants; a renumbering on either side stops the
  // build here.
  static_assert(stage_flags::die_with_parent == static_cast<stage_flags>(PEX_DIE_WITH_PARENT));
  static_assert(pipeline_flags::process_group == static_cast<pipeline_flags>(PEX_PROCESS_GROUP));
  // The stage options take the same spelling as the run options.
  const stage_options options{.merge_stderr = true, .append_stdout = false};
  EXPECT_TRUE(options.merge_stderr);
}

// ---------------------------------------------------------------------------
// starting and waiting

TEST_F(Command, StatusAndIdAndTheWaits) {
  // The constructor takes a raw wait status: the exit code sits in the second byte, so 3 << 8
  // (768) means exited with 3, while a plain 9 means ended by signal 9.
  EXPECT_EQ(exit_status(3 << 8), script({"exit", "3"}).status());
  EXPECT_EQ(exit_status(9), script({"raise", "9"}).status());

  child c = script({"sleep", "30"}).spawn();
  EXPECT_GT(c.id(), 0);
  EXPECT_EQ(std::nullopt, c.try_wait());
  EXPECT_EQ(std::nullopt, c.wait_for(50ms));
  c.kill();
  // A negative limit here waits until the child has ended, unlike command::timeout, which refuses
  // one. A short limit could run out before the killed child is reaped and leave the optional
  // empty.
  const std::optional<exit_status> ended = c.wait_for(-1ms);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(SIGKILL, ended->signal());
  // Every wait now gives the same status; signals to the ended child are no
  // error.
  EXPECT_EQ(*ended, c.wait());
  EXPECT_EQ(ended, c.try_wait());
  EXPECT_NO_THROW(c.terminate());
  EXPECT_NO_THROW(c.kill());
}

TEST_F(Command, StartErrorsAndBadArgumentsStartNothing) {
  // The commands below that could start would create this file, so its absence at the end shows
  // that none of them ran.
  const std::string marker = dir / "started";
  try {
    command("tov-no-such-program").spawn();
    // Reached only when no exception came. Without it a call that wrongly succeeds would pass
    // unnoticed, because the checks stand in the catch block.
    ADD_FAILURE() << "no start_error";
  } catch (const start_error& e) {
    EXPECT_STREQ("cannot start \"tov-no-such-program\": execvp: No such file or directory",
                 e.what());
  }
  try {
    script({"touch", marker}).stdin_from(stdio::file(dir / "missing")).status();
    ADD_FAILURE() << "no start_error";
  } catch (const start_error& e) {
    EXPECT_EQ("open", e.call());
    EXPECT_EQ(dir / "missing", e.path());
    EXPECT_EQ(std::errc::no_such_file_or_directory, e.code());
    EXPECT_EQ("cannot start \"" + helper + "\": open \"" + dir / "missing" +
                  "\": No such file or directory",
              e.what());
  }
  EXPECT_THROW(script({"touch", marker}).current_dir(dir / "missing").status(), start_error);
  // The explicit length keeps the zero byte, which a plain literal would end at. Program arguments
  // are zero-terminated, so the child could only have seen "a".
  EXPECT_THROW(script({"touch", marker}).arg(std::string("a\0b", 3)).status(),
               std::invalid_argument);
  // The setters themselves throw; neither of these lines starts a program.
  EXPECT_THROW(command(helper).timeout(-1ms), std::invalid_argument);
  EXPECT_THROW(command(helper).stop_grace(-1ms), std::invalid_argument);
  EXPECT_FALSE(exists(marker));
}

// A program that runs on after the caller's thread has gone is killed with
// it (Linux).
TEST_F(Command, DieWithParentEndsTheChildWithTheStartingThread) {
  // The optional lives outside the thread, so the handle survives it and the main thread can still
  // collect the status. The join makes sure that the starting thread has ended before the wait.
  std::optional<child> c;
  std::thread([&] { c.emplace(script({"sleep", "30"}).die_with_parent().spawn()); }).join();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(SIGKILL, c->wait().signal());
  // Here the starting thread lives on, so the option must not disturb a normal exit.
  EXPECT_TRUE(run({helper, "exit", "0"}, {.die_with_parent = true}));
}

// ---------------------------------------------------------------------------
// pipes

// read_some gives what has come while the child still runs.
TEST_F(Command, ReadSomeReturnsAFirstLineWhileTheChildSleeps) {
  child c = script({"out", "first\n", "sleep", "30", "out", "second\n"})
                .stdout_to(stdio::piped())
                .spawn();
  const auto start = std::chrono::steady_clock::now();
  char buffer[64];
  // The buffer takes 64 bytes but only the 6 of "first\n" are there; read_some must not wait to
  // fill it.
  const std::size_t n = c.stdout_pipe().read_some(buffer, sizeof buffer);
  EXPECT_EQ("first\n", std::string(buffer, n));
  // The bound lies below the child's 30 s sleep: a read that waited for the second line or the end
  // of the stream would exceed it.
  EXPECT_LT(since(start), 20000ms);
  EXPECT_EQ(std::nullopt, c.try_wait());
  EXPECT_GE(c.stdout_pipe().native_handle(), 3);
  // A request for no bytes returns 0 at once although the child still runs, so 0 means end of
  // stream only when bytes were asked for.
  EXPECT_EQ(0u, c.stdout_pipe().read_some(buffer, 0));
  c.terminate();
  EXPECT_EQ(SIGTERM, c.wait().signal());
  // The rest is the end of the stream.
  EXPECT_EQ("", c.stdout_pipe().read_all());
}

// The caller writes the input while it reads the output, from two threads:
// 10 MiB each way, far more than a pipe holds, with no deadlock.
TEST_F(Command, WritingInputWhileReadingOutputTenMebibytesEachWay) {
  std::string input(10u << 20, '\0');
  // The term i * 7 alone would repeat every 26 bytes and could hide a lost or doubled block.
  // Adding i / 4099 shifts the pattern: byte 0 is 'a', byte 1 is 'h', and byte 4099 is 'q' where
  // it would otherwise be 'p'.
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  child c = script({"cat"}).stdin_from(stdio::piped()).stdout_to(stdio::piped()).spawn();
  // With a single thread, cat would block on its full output pipe and stop reading, and the write
  // would then block as well.
  std::thread writer([&] {
    EXPECT_EQ(input.size(), c.stdin_pipe().write(input));
    // This gives cat its end of input. Without it cat would go on waiting, and read_all in the
    // main thread would not return.
    c.stdin_pipe().close();
  });
  const std::string output = c.stdout_pipe().read_all();
  // The join comes before the later look at stdin_pipe(), which the writer thread uses until then.
  writer.join();
  // Compared inside EXPECT_TRUE so that a failure prints two sizes and not two strings of 10 MiB.
  EXPECT_TRUE(output == input) << output.size() << " bytes back of " << input.size();
  EXPECT_TRUE(c.wait());
  EXPECT_EQ(-1, c.stdin_pipe().native_handle());
}

TEST_F(Command, WaitWithOutputReadsBothStreamsAtOnce) {
  // The helper puts 1 MiB on each stream. Reading one of them to its end first would leave the
  // child blocked on the other once that pipe was full.
  child c = script({"interleave", "1048576", "exit", "4"})
                .stdin_from(stdio::piped())
                .stdout_to(stdio::piped())
                .stderr_to(stdio::piped())
                .spawn();
  const output_result r = c.wait_with_output();
  EXPECT_EQ(4, r.status.code());
  EXPECT_EQ(1u << 20, r.out.size());
  EXPECT_EQ(1u << 20, r.err.size());
  // Lower case on one stream and upper case on the other shows that the two were not swapped.
  EXPECT_EQ('a', r.out.front());
  EXPECT_EQ('A', r.err.front());
}

// A pipe the child has closed refuses more input with EPIPE, and no SIGPIPE
// reaches the caller.
TEST_F(Command, WriteIntoAClosedPipeThrowsEpipe) {
  child c = script({"close", "0", "out", "x"})
                .stdin_from(stdio::piped())
                .stdout_to(stdio::piped())
                .spawn();
  // Reading to the end and then waiting makes sure that the child has gone, so no reader is left
  // on the input pipe. A write made earlier could still land in the pipe's buffer and succeed.
  EXPECT_EQ("x", c.stdout_pipe().read_all());
  EXPECT_TRUE(c.wait_for(-1ms).has_value());
  try {
    // By default SIGPIPE would end the whole test process, so merely reaching the catch block
    // shows that it was kept away.
    c.stdin_pipe().write(std::string(1 << 20, 'y'));
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::errc::broken_pipe, e.code());
  }
}

TEST_F(Command, PipesThatWereNotAskedForAreRefused) {
  child c = script({"exit", "0"}).spawn();
  EXPECT_THROW(c.stdin_pipe(), std::logic_error);
  EXPECT_THROW(c.stdout_pipe(), std::logic_error);
  EXPECT_THROW(c.stderr_pipe(), std::logic_error);
  // With no pipes there is nothing to read, yet the call still waits and gives the status with
  // empty strings.
  const output_result r = c.wait_with_output();
  EXPECT_TRUE(r.status);
  EXPECT_EQ("", r.out);
}

// ---------------------------------------------------------------------------
// where each stream goes

TEST_F(Command, OutputPipesBothStreamsUnlessSetOtherwise) {
  // Each row is a complete command with what output() should collect. In the "OE" row both streams
  // share one pipe, so the text appears in the order in which the child wrote it.
  struct {
    const char* label;
    command cmd;
    std::string out;
    std::string err;
  } const cases[] = {
      {"both piped", script({"out", "O", "err", "E"}), "O", "E"},
      {"error into the output", script({"out", "O", "err", "E"}).stderr_to_stdout(), "OE", ""},
      {"output to the null device", script({"out", "O", "err", "E"}).stdout_to(stdio::null()), "",
       "E"},
      {"error output to the null device", script({"out", "O", "err", "E"}).stderr_to(stdio::null()),
       "O", ""},
      {"the last of stderr_to and stderr_to_stdout wins",
       script({"out", "O", "err", "E"}).stderr_to_stdout().stderr_to(stdio::null()), "O", ""},
      {"standard input from the null device", script({"cat", "out", "."}).stdin_from(stdio::null()),
       ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // In the last row cat meets the end of the null device at once, and the "." shows that the
    // helper went on to its next word.
    const output_result r = c.cmd.output();
    EXPECT_TRUE(r.status) << r.status;
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

// A file as standard input is opened read-only and left as it was, even
// without write permission; as output it is cut, or appended to.
TEST_F(Command, FilesBothWays) {
  const std::string in = dir / "in";
  const std::string out = dir / "out";
  const std::string err = dir / "err";
  // Mode 0444 makes an open for writing fail for an ordinary user. Root passes that check, so the
  // comparison of content, times and mode below covers that case.
  write_file(in, "line one\nline two\n", 0444);
  struct stat before {};
  ASSERT_EQ(0, stat(in.c_str(), &before));
  // The first pass creates the files and the second appends, so the two input lines appear twice
  // and "E" becomes "EE". Had the second pass cut the files, one copy would remain.
  for (bool append : {false, true}) {
    EXPECT_TRUE(script({"cat", "err", "E"})
                    .stdin_from(stdio::file(in))
                    .stdout_to(stdio::file(out, append))
                    .stderr_to(stdio::file(err, append))
                    .status());
  }
  EXPECT_EQ("line one\nline two\nline one\nline two\n", read_file(out));
  EXPECT_EQ("EE", read_file(err));
  // Without the second argument the file is cut, so nothing of the four lines written before may
  // remain.
  EXPECT_TRUE(script({"out", "cut"}).stdout_to(stdio::file(out)).status());
  EXPECT_EQ("cut", read_file(out));

  struct stat after {};
  ASSERT_EQ(0, stat(in.c_str(), &after));
  EXPECT_EQ("line one\nline two\n", read_file(in));
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mode, after.st_mode);

  // The same through run_options.
  EXPECT_EQ("line one\nline two\n", capture({helper, "cat"}, {.input_file = in}).output);
  // Text and a file are two sources for the same standard input, so giving both is refused.
  EXPECT_THROW(run({helper, "cat"}, {.input = "x", .input_file = in}), std::invalid_argument);
  EXPECT_EQ("line one\nline two\n", read_file(in));
}

// ---------------------------------------------------------------------------
// environment

TEST_F(Command, EnvironmentAddRemoveAndClear) {
  // Set in the test process itself, because the children inherit from it. One variable is to be
  // replaced and the other removed, and both are unset at the end so that later tests do not see
  // them.
  setenv("TOV_TEST_KEPT", "kept", 1);
  setenv("TOV_TEST_GONE", "here", 1);
  struct {
    const char* label;
    command cmd;
    std::string out;
  } const cases[] = {
      {"the caller's, unchanged", script({"getenv", "TOV_TEST_KEPT", "getenv", "TOV_TEST_GONE"}),
       "TOV_TEST_KEPT=kept\nTOV_TEST_GONE=here\n"},
      {"added, replaced and removed",
       script({"getenv", "TOV_TEST_KEPT", "getenv", "TOV_TEST_GONE", "getenv", "TOV_TEST_NEW"})
           .env("TOV_TEST_NEW", "a=b")
           .env("TOV_TEST_KEPT", "first")
           .env("TOV_TEST_KEPT", "second")
           .env_remove("TOV_TEST_GONE"),
       "TOV_TEST_KEPT=second\nTOV_TEST_GONE unset\nTOV_TEST_NEW=a=b\n"},
      {"removed, then set again",
       script({"getenv", "TOV_TEST_GONE"}).env_remove("TOV_TEST_GONE").env("TOV_TEST_GONE", ""),
       "TOV_TEST_GONE=\n"},
      {"cleared: only what follows", script({"env"}).env("A", "1").env_clear().env("B", "2"),
       "B=2\n"},
  };
  // The helper prints NAME=value or "NAME unset", which tells an empty value from a missing one:
  // setting the removed variable to "" gives "TOV_TEST_GONE=". In the last row A is set before
  // env_clear and is lost, while B comes after it and stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.out, c.cmd.output().out);
  }
  // A cleared environment has no PATH: an absolute program still starts.
  EXPECT_EQ("", script({"env"}).env_clear().output().out);
  // The caller's own environment never changes.
  EXPECT_STREQ("here", std::getenv("TOV_TEST_GONE"));
  // env() changes only what the child receives, so the new name must not appear in this process.
  EXPECT_EQ(nullptr, std::getenv("TOV_TEST_NEW"));
  unsetenv("TOV_TEST_KEPT");
  unsetenv("TOV_TEST_GONE");
}

TEST_F(Command, BadEnvironmentEntriesAreRefusedBeforeAnythingStarts) {
  const std::string marker = dir / "started";
  // The first six callables only build a command, so the setter must throw by itself. The others
  // pass whole NAME=value entries: one without "=", one with an empty name, one list naming A
  // twice, and one with a zero byte in the value.
  const std::function<void()> cases[] = {
      [] { command("x").env("", "value"); },
      [] { command("x").env("A=B", "value"); },
      [] { command("x").env(std::string("A\0B", 3), "value"); },
      [] { command("x").env("A", std::string("v\0w", 3)); },
      [] { command("x").env_remove(""); },
      [] { command("x").env_remove("A="); },
      [&] {
        run({helper, "touch", marker}, {.environment = std::vector<std::string>{"NOEQUALS"}});
      },
      [&] {
        run({helper, "touch", marker}, {.environment = std::vector<std::string>{"=value"}});
      },
      [&] {
        run({helper, "touch", marker},
            {.environment = std::vector<std::string>{"A=1", "B=2", "A=3"}});
      },
      [&] {
        pipeline p;
        p.add({helper, "touch", marker},
              {.environment = std::vector<std::string>{std::string("A=\0", 3)}});
      },
  };
  // The counter labels a failure with the position of the callable, since the table has no names.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    EXPECT_THROW(c(), std::invalid_argument);
  }
  EXPECT_FALSE(exists(marker));
}

TEST_F(Command, CurrentDirectory) {
  test::make_dirs(dir / "sub");
  // The "\n" belongs to the expected text and not to a directory name: the helper ends the path it
  // prints with a newline.
  EXPECT_EQ(dir / "sub\n", script({"cwd"}).current_dir(dir / "sub").output().out);
}

// ---------------------------------------------------------------------------
// process groups

// terminate() and kill() of a child that leads a group reach a grandchild;
// without a group the grandchild goes on.
TEST_F(Command, GroupTerminationReachesAGrandchild) {
  // The stop call is held as a member pointer, so that one loop body can run terminate and kill
  // alike.
  struct {
    const char* label;
    bool group;
    void (child::*stop)();
    int signal;
  } const cases[] = {
      {"terminate, group", true, &child::terminate, SIGTERM},
      {"kill, group", true, &child::kill, SIGKILL},
      {"terminate, no group", false, &child::terminate, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    command cmd("sh");
    // A non-interactive shell has no job control, so the sleep stays in the shell's process group.
    // The shell prints its id through $!, and the final wait keeps the shell alive until the
    // signal comes.
    cmd.args({"-c", "sleep 60 & echo $!; wait"}).stdout_to(stdio::piped());
    if (c.group) cmd.new_process_group();
    child sh = cmd.spawn();
    // The sleep inherits the output pipe and holds it open, so only one line is read; read_all
    // would wait for the sleep to end.
    const int grandchild = std::atoi(read_line(sh.stdout_pipe()).c_str());
    ASSERT_GT(grandchild, 1);
    // A group carries the id of its leader. Without a new group the grandchild shares the group of
    // the test process.
    EXPECT_EQ(c.group ? sh.id() : getpgrp(), getpgid(grandchild));
    (sh.*c.stop)();
    EXPECT_EQ(c.signal, sh.wait().signal());
    if (c.group) {
      EXPECT_TRUE(gone_within_10s(grandchild));
    } else {
      // The signal went to the shell alone, so the sleep must still run. The fixture looks for
      // children of this process and would not end it, hence the kill that follows.
      EXPECT_FALSE(test::process_gone(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST_F(Command, PipelineProcessGroupReachesAGrandchild) {
  pipeline p(pipeline::joint::pipes, pipeline_flags::process_group);
  const std::string pid_file = dir / "grandchild";
  // The id goes through a file because this stage's standard output feeds the next stage.
  p.add({"sh", "-c", "sleep 60 & echo $! > " + pid_file + "; wait"});
  p.add({helper, "sleep", "60"}, {.flags = stage_flags::final_stage});
  int grandchild = 0;
  // Up to 1000 rounds of 10 ms, about 10 s. The shell may not have written the file yet; empty
  // text gives 0, and the loop goes on.
  for (int i = 0; i < 1000 && grandchild <= 1; ++i) {
    std::this_thread::sleep_for(10ms);
    grandchild = std::atoi(read_file(pid_file).c_str());
  }
  ASSERT_GT(grandchild, 1);
  // The first stage leads the group, so its process id is the group id that the grandchild must
  // carry.
  EXPECT_EQ(p.pids()[0], getpgid(grandchild));
  p.terminate();
  const std::vector<exit_status> statuses = p.wait();
  EXPECT_EQ(SIGTERM, statuses[0].signal());
  EXPECT_EQ(SIGTERM, statuses[1].signal());
  EXPECT_TRUE(gone_within_10s(grandchild));
}

// ---------------------------------------------------------------------------
// time limits

// Past the limit the program gets SIGTERM and SIGCONT, and SIGKILL after the
// grace when it ignores them; what it wrote before comes with the error. The
// limits leave a loaded machine time to start the program and let it write
// (and ignore SIGTERM) first.
TEST_F(Command, TimeoutsStopTheProgramWithinTheGrace) {
  // Signal 15 is SIGTERM. In the shell row the ignored signal is inherited by the sleep too, so
  // the whole group outlasts SIGTERM and needs SIGKILL.
  struct {
    const char* label;
    command cmd;
    int signal;
    std::string out;
  } const cases[] = {
      {"ends on SIGTERM", script({"out", "before", "sleep", "60"}), SIGTERM, "before"},
      {"ignores SIGTERM", script({"ignore", "15", "out", "before", "sleep", "60"}), SIGKILL,
       "before"},
      {"stopped", script({"out", "before", "stop", "sleep", "60"}), SIGTERM, "before"},
      {"ignores SIGTERM, its group too",
       command("sh")
           .args({"-c", "trap '' TERM; printf before; sleep 60 & wait"})
           .new_process_group(),
       SIGKILL, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = std::chrono::steady_clock::now();
    try {
      // The table is const and the setters change a command, so each row is copied before its
      // limits are set.
      command(c.cmd).timeout(2000ms).stop_grace(300ms).output();
      ADD_FAILURE() << "no timeout_error";
    } catch (const timeout_error& e) {
      EXPECT_EQ(std::errc::timed_out, e.code());
      // A stopped process does not act on a pending SIGTERM until it is continued; the "stopped"
      // row would otherwise end with SIGKILL after the grace.
      EXPECT_EQ(c.signal, e.status().signal()) << e.status();
      EXPECT_EQ(c.out, e.out());
      EXPECT_EQ("", e.err());
      EXPECT_EQ(2000ms, e.limit());
      EXPECT_NE(std::string(e.what()).find("ran past its time limit of 2000 ms: killed by signal"),
                std::string::npos)
          << e.what();
    }
    const milliseconds took = since(start);
    // The lower bound shows that the program was not stopped early. The upper one lies far above
    // limit and grace together (2300 ms) but well below the 60 s sleep.
    EXPECT_GE(took, 2000ms);
    EXPECT_LT(took, 20000ms);
  }
  // status() and run(), capture() and output() alike.
  EXPECT_THROW(script({"sleep", "60"}).timeout(100ms).status(), timeout_error);
  // 100 ms is enough where only the exception matters; the calls below check what was written and
  // so allow 2000 ms.
  EXPECT_THROW(run({helper, "sleep", "60"}, {.timeout = 100ms}), timeout_error);
  try {
    capture({helper, "out", "x", "sleep", "60"}, {.timeout = 2000ms});
    ADD_FAILURE() << "no timeout_error";
  } catch (const timeout_error& e) {
    EXPECT_EQ("x", e.out());
  }
  try {
    output({helper, "err", "e", "sleep", "60"}, {.timeout = 2000ms});
    ADD_FAILURE() << "no timeout_error";
  } catch (const timeout_error& e) {
    EXPECT_EQ("e", e.err());
  }
  // A program that ends in time is no error.
  const output_result r = script({"out", "x"}).timeout(20s).output();
  EXPECT_TRUE(r.status);
  EXPECT_EQ("x", r.out);
}

// A grandchild that keeps the output pipe open: with a time limit, reading
// stops once the program has ended and the grace has passed, and the
// program's own status is the result.
TEST_F(Command, TimeoutLetsGoOfAPipeAGrandchildKeeps) {
  const auto start = std::chrono::steady_clock::now();
  // The shell prints the id of the sleep and exits at once, while the sleep still holds the output
  // pipe open, so the end of the stream would come only after 60 s.
  const output_result r =
      command("sh").args({"-c", "sleep 60 & echo $!"}).timeout(30s).stop_grace(200ms).output();
  const milliseconds took = since(start);
  EXPECT_TRUE(r.status) << r.status;
  const int grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 1);
  // 15 s is less than both the 30 s limit and the 60 s sleep, so passing means that reading
  // stopped because the shell had ended.
  EXPECT_LT(took, 15000ms);
  ::kill(grandchild, SIGKILL);
}

// ---------------------------------------------------------------------------
// destruction and moves

// The destructor stops a running child within the grace, a TERM-ignoring
// one included, and closes its pipes.
TEST_F(Command, DestructorStopsARunningChildWithinTheGrace) {
  const auto start = std::chrono::steady_clock::now();
  {
    child ignoring = script({"ignore", "15", "out", "ready\n", "sleep", "60"})
                         .stdout_to(stdio::piped())
                         .stop_grace(200ms)
                         .spawn();
    // The helper ignores SIGTERM before it writes this line. Without waiting for it, the
    // destructor's signal could arrive too early and end the child at once, and the lower time
    // bound would fail.
    ASSERT_EQ("ready\n", read_line(ignoring.stdout_pipe()));
    child reading = script({"cat"}).stdin_from(stdio::piped()).stdout_to(stdio::piped()).spawn();
    child sleeping = script({"sleep", "60"}).stdout_to(stdio::piped()).spawn();
  }
  // Taken after the closing brace, so the span includes the three destructors, which run in
  // reverse order of declaration.
  const milliseconds took = since(start);
  EXPECT_GE(took, 200ms) << "the TERM-ignoring child was not given the grace";
  EXPECT_LT(took, 20000ms);
  // The fixture checks that no child and no descriptor is left.
}

TEST_F(Command, MovedFromObjectsRefuseEveryCall) {
  child first = script({"cat"}).stdin_from(stdio::piped()).stdout_to(stdio::piped()).spawn();
  const int id = first.id();
  child second = std::move(first);
  EXPECT_EQ(id, second.id());
  // Asking for the id gives -1 and does not throw, unlike the calls below.
  EXPECT_EQ(-1, first.id());  // NOLINT(bugprone-use-after-move): the moved-from state is the test
  EXPECT_THROW(first.wait(), std::logic_error);
  EXPECT_THROW(first.try_wait(), std::logic_error);
  EXPECT_THROW(first.wait_with_output(), std::logic_error);
  EXPECT_THROW(first.terminate(), std::logic_error);
  EXPECT_THROW(first.kill(), std::logic_error);
  EXPECT_THROW(first.stdin_pipe(), std::logic_error);

  // stdin_pipe() gives access to the child's own pipe object, so this move empties it. The
  // accessor itself still works afterwards, but using the emptied pipe throws logic_error.
  child_pipe in = std::move(second.stdin_pipe());
  EXPECT_EQ(-1, second.stdin_pipe().native_handle());
  EXPECT_THROW(second.stdin_pipe().write("x"), std::logic_error);
  char c;
  EXPECT_THROW(second.stdin_pipe().read_some(&c, 1), std::logic_error);
  EXPECT_THROW(second.stdin_pipe().read_all(), std::logic_error);
  EXPECT_EQ(2u, in.write("ok"));
  in.close();
  // The first close lets cat finish; the second checks that closing again does no harm.
  in.close();
  EXPECT_EQ("ok", second.stdout_pipe().read_all());
  EXPECT_TRUE(second.wait());

  // Assigning over a child ends the one it held.
  child running = script({"sleep", "60"}).spawn();
  // The new child is started before the assignment takes place. Code 5 shows that the handle now
  // belongs to it, and the fixture's check for remaining children shows that the 60 s sleep was
  // ended.
  running = script({"exit", "5"}).spawn();
  EXPECT_EQ(5, running.wait().code());
}

}  // namespace
}  // namespace tov
