// The POSIX back end with real children of the helper program: files, pipes,
// streams, the start of a child with its redirections and failures, and waits.
#include "pex/pex_unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "pex_test_util.h"

// Drives the functions of the POSIX back end one at a time against real children and checks what
// they return, the failing call they name and the error number. The fixture makes a pipeline for
// each test; a start records the child's process descriptor by pid, and the later wait looks it
// up, reaps the child and closes it. A child that started must be reaped and its descriptor let go
// before the test ends, because the teardown counts open descriptors and looks for children.
// Changes that cannot be undone, such as a lowered descriptor limit or a private mount, happen in
// a forked copy; the mask, PATH and signal settings are put back by hand.
extern "C" char** environ;

namespace tov {
namespace {

using test::argv_list;
using test::child_args;
using test::drain_fd;
using test::fd_is_open;
using test::make_pipe;
using test::no_children_left;
using test::pipe_ends;
using test::read_file;
using test::write_file;

// The variable exists only for its initializer, which registers the environment before main runs
// the tests. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const interruption_env =
    ::testing::AddGlobalTestEnvironment(new test::interruption_environment);

const char* const child_path = TOV_TEST_CHILD_PATH;

class PexUnix : public ::testing::Test {
 public:
  void SetUp() override {
    // The back end's own table is passed in, but the tests call the pex_unix functions directly
    // with this pipeline instead of running stages through it.
    pipeline = pex_init_common(0, "pex-test", nullptr, &pex_unix_ops);
    // Counted with the pipeline already made and compared after it is freed, so the two numbers
    // match only if the pipeline holds no descriptor of its own in between.
    fds_before = test::count_open_fds();
  }
  void TearDown() override {
    pex_free(pipeline);
    EXPECT_EQ(fds_before, test::count_open_fds()) << "a descriptor leaked";
    EXPECT_TRUE(no_children_left());
  }

  // Starts a child; its process descriptor is kept until wait_for reaps it.
  pid_t start(const argv_list& args, int flags, int in_fd, int out_fd, int err_fd,
              int close_fd = -1, char* const* environment = nullptr,
              const char* directory = nullptr) {
    // Neither outcome may leave -2: a start that works gives -1 or a number above 2, and one that
    // fails gives -1. A value still at -2 shows that nothing was stored.
    int process_fd = -2;
    pid_t pid =
        pex_unix_exec_child(pipeline, flags, args.program(), args.get(), environment, directory,
                            in_fd, out_fd, err_fd, close_fd, &process_fd, &message, &error);
    if (pid > 0) {
      // A start may work without yielding a process descriptor, hence -1 is accepted. A real one
      // must lie above 2, or it would take the place of a standard stream.
      EXPECT_TRUE(process_fd == -1 || process_fd > 2) << process_fd;
      if (process_fd > 2) {
        // Without close-on-exec, children started later would inherit a descriptor that refers to
        // this one.
        EXPECT_NE(0, fcntl(process_fd, F_GETFD) & FD_CLOEXEC);
      }
      // The pid is a sound key only until the child is reaped, since the system may then give the
      // number to a new process. The entry is therefore erased as part of reaping.
      process_fds[pid] = process_fd;
    } else {
      EXPECT_EQ(-1, process_fd) << "a failed start hands over no descriptor";
    }
    return pid;
  }

  // An unknown pid gives -1, the same value as a child that started without a process descriptor,
  // so callers can pass the result straight on.
  int process_fd_of(pid_t pid) const {
    auto found = process_fds.find(pid);
    return found != process_fds.end() ? found->second : -1;
  }

  // Reaps the child (within timeout_ms, or without a limit) and lets its
  // process descriptor go.
  int wait_for(pid_t pid, pex_stage_time* times = nullptr, int timeout_ms = -1) {
    // Returned as it is when the wait fails. The check below is an EXPECT because an ASSERT cannot
    // be used in a function that returns a value.
    int status = -1;
    EXPECT_EQ(1, pex_unix_wait(pipeline, pid, process_fd_of(pid), &status, times, timeout_ms,
                               &message, &error))
        << message;
    // Must follow the wait, which still uses the descriptor.
    forget(pid);
    return status;
  }

  // Also called alone by a test that reaps its child with waitpid, where wait_for would fail for
  // want of a child. A second call for the same pid does nothing, as the entry is gone.
  void forget(pid_t pid) {
    int fd = process_fd_of(pid);
    if (fd >= 0) close(fd);
    process_fds.erase(pid);
  }

  pex_pipeline* pipeline = nullptr;
  // Holds the children started through start and not yet let go. A test that calls the back end
  // without start has to close the process descriptor itself.
  std::map<pid_t, int> process_fds;
  int fds_before = 0;
  // Where start and wait_for have the back end put the name of the failing call, with its error
  // number in the next field. Neither clears them first, so tests that loop over failures set
  // message to null before each start or wait.
  const char* message = nullptr;
  int error = 0;
  test::scratch_dir dir;
};

// ---------------------------------------------------------------------------
// Files, pipes and streams.

TEST_F(PexUnix, OpenWriteTruncatesOrAppends) {
  struct {
    const char* label;
    const char* existing;  // null: no file yet
    int append;
    const char* expected;
  } const cases[] = {
      {"creates a missing file", nullptr, 0, "new"},
      {"cuts an existing file", "old content", 0, "new"},
      {"appends to an existing file", "old ", 1, "old new"},
      {"creates a missing file to append to", nullptr, 1, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = dir / "file";
    // The rounds share one name, so the file of the round before has to go, or the cases with no
    // existing file would find one.
    std::remove(name.c_str());
    if (c.existing != nullptr) write_file(name, c.existing);
    int fd = pex_unix_open_write(pipeline, name.c_str(), 1, c.append);
    ASSERT_GE(fd, 0);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(O_WRONLY, flags & O_ACCMODE);
    // Content alone could not tell O_APPEND from a single seek to the end. With the flag, each
    // write lands at the end even after something else has made the file longer.
    EXPECT_EQ(c.append != 0, (flags & O_APPEND) != 0);
    ASSERT_EQ(3, write(fd, "new", 3));
    EXPECT_EQ(0, pex_unix_close(pipeline, fd));
    EXPECT_EQ(c.expected, read_file(name));
  }
}

TEST_F(PexUnix, OpenWriteMakesMode0666LessTheMask) {
  // For the mask 027 the expected mode is 0666 less 027, which is 0640; 022 gives 0644 and 077
  // gives 0600. The trace and the file name show the mask in decimal, so 022 appears as 18.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string name = dir / ("file" + std::to_string(mask));
    mode_t old_mask = umask(mask);
    int fd = pex_unix_open_write(pipeline, name.c_str(), 0, 0);
    // The mask belongs to the whole process, so it is restored before the first assertion that
    // could leave the test.
    umask(old_mask);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(0, stat(name.c_str(), &st));
    // Masking with 07777 drops the file type but keeps the set-id and sticky bits, which must
    // therefore be clear too.
    EXPECT_EQ(0666 & ~mask, st.st_mode & 07777);
  }
}

TEST_F(PexUnix, OpenWriteOfADirectoryFails) {
  // Cleared so that an error left by an earlier call cannot pass for this one.
  errno = 0;
  EXPECT_EQ(-1, pex_unix_open_write(pipeline, dir.path().c_str(), 0, 0));
  EXPECT_EQ(EISDIR, errno);
}

// The reading side of a file between stages is the very file written, read
// from its start, whatever has been put in the place of its name since. With
// /proc the name is not looked at; without it, a file that is not the one
// written is refused (ESTALE).
TEST_F(PexUnix, ReopenReadReadsTheVeryFileWrittenFromItsStart) {
  for (bool with_proc : {true, false}) {
    SCOPED_TRACE(with_proc ? "with /proc" : "without /proc");
    // Runs in a forked copy because the new mount namespace and the covered /proc would otherwise
    // stay with the test program.
    std::string seen = test::in_subprocess([&]() -> std::string {
      // The order matters: the namespace comes first, then its mounts are made private so that
      // nothing spreads to the outer system, and only then does an empty read-only file system
      // cover /proc. A refusal at any of these steps skips the round.
      if (!with_proc && (unshare(CLONE_NEWNS) != 0 ||
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("tmpfs", "/proc", "tmpfs", MS_RDONLY, "size=4k") != 0))
        return "skip";
      const std::string name = dir / (with_proc ? "a" : "b"), other = name + ".other";
      // The writer stays open through both reopenings, as it is what identifies the file once the
      // name has been given to another.
      int writer = pex_unix_open_write(pipeline, name.c_str(), 0, 0);
      if (writer < 0 || write(writer, "genuine", 7) != 7) return "cannot write";
      int reader = pex_unix_reopen_read(pipeline, writer, name.c_str(), 0);
      if (reader < 3) return "no reader: " + std::string(std::strerror(errno));
      // One statement each: the operands of + may be evaluated in any order,
      // and drain_fd reads the descriptor to its end and closes it.
      std::string report = std::to_string(fcntl(reader, F_GETFL) & O_ACCMODE);
      // The access mode 0 is O_RDONLY and the descriptor flag 1 is FD_CLOEXEC, so a good first
      // reopening reports \"0 1 genuine\".
      report += " " + std::to_string(fcntl(reader, F_GETFD));
      report += " " + drain_fd(reader);
      // Another file renamed into its place.
      write_file(other, "INJECTED");
      // The rename takes the written file's only name away. Its content lives on through the open
      // writer, while the name now leads to the other file.
      if (rename(other.c_str(), name.c_str()) != 0) return "cannot swap";
      errno = 0;
      reader = pex_unix_reopen_read(pipeline, writer, name.c_str(), 0);
      report += reader >= 0 ? " then " + drain_fd(reader)
                            : " then " + std::string(strerrorname_np(errno));
      return report;
    });
    if (seen == "skip") {
      // A private mount namespace is refused here.
      continue;
    }
    EXPECT_EQ(with_proc ? "0 1 genuine then genuine" : "0 1 genuine then ESTALE", seen);
  }
}

TEST_F(PexUnix, CloseReportsTheResultOfClose) {
  pipe_ends p = make_pipe();
  close(p.write);
  EXPECT_EQ(0, pex_unix_close(pipeline, p.read));
  errno = 0;
  // The number was closed a moment ago and nothing has opened a descriptor since, so the second
  // close must fail with EBADF.
  EXPECT_EQ(-1, pex_unix_close(pipeline, p.read));
  EXPECT_EQ(EBADF, errno);
}

// ---------------------------------------------------------------------------
// Starting a child.

TEST_F(PexUnix, ChildGetsTheGivenStreamsAndTheParentLetsThemGo) {
  pipe_ends in = make_pipe(), out = make_pipe(), err = make_pipe();
  // The six bytes wait in the pipe's buffer before any child exists. Closing the write end then
  // lets the child's cat reach the end of its input instead of waiting for more.
  ASSERT_EQ(6, write(in.write, "hello ", 6));
  close(in.write);
  argv_list args = child_args({"cat", "out", "world", "err", "oops"}, child_path);

  // The child is also told to close its copy of the output pipe's read end, which only the parent
  // needs.
  pid_t pid = start(args, 0, in.read, out.write, err.write, out.read);
  ASSERT_GT(pid, 0) << message << ": " << std::strerror(error);

  EXPECT_FALSE(fd_is_open(in.read));
  EXPECT_FALSE(fd_is_open(out.write));
  EXPECT_FALSE(fd_is_open(err.write));
  EXPECT_TRUE(fd_is_open(out.read)) << "close_fd is closed only in the child";
  // Reading to the end works only because the start closed the parent's copies of the write ends.
  // The pipes are drained before the wait, so a child could not block on a full pipe while the
  // parent waits for it.
  EXPECT_EQ("hello world", drain_fd(out.read));
  EXPECT_EQ("oops", drain_fd(err.read));
  EXPECT_EQ(0, wait_for(pid));
}

TEST_F(PexUnix, StandardDescriptorsStayWhereTheyAre) {
  argv_list args = child_args({"exit", "3"}, child_path);
  // The standard descriptors are given as themselves, so there is nothing to move and the parent
  // must not let them go as it does with other streams.
  pid_t pid = start(args, 0, 0, 1, 2);
  ASSERT_GT(pid, 0);
  // The wait status holds the exit code in its second byte, so exit 3 reads as 0x300.
  EXPECT_EQ(3 << 8, wait_for(pid));
  for (int fd : {0, 1, 2}) EXPECT_TRUE(fd_is_open(fd)) << fd;
}

TEST_F(PexUnix, CloseFdIsClosedInTheChildOnly) {
  pipe_ends out = make_pipe(), extra = make_pipe();
  argv_list args = child_args({"fds"}, child_path);
  pid_t pid = start(args, 0, 0, out.write, 2, extra.read);
  ASSERT_GT(pid, 0);
  // The added newline puts one on both sides of each number, so that looking for 5 does not find
  // 15.
  const std::string listing = "\n" + drain_fd(out.read);
  EXPECT_EQ(0, wait_for(pid));

  EXPECT_EQ(std::string::npos, listing.find("\n" + std::to_string(extra.read) + "\n")) << listing;
  // The other end was not named to the start and must show up in the child. It proves that the
  // listing does include inherited descriptors, so the absence of the read end means something.
  EXPECT_NE(std::string::npos, listing.find("\n" + std::to_string(extra.write) + "\n")) << listing;
  EXPECT_TRUE(fd_is_open(extra.read));
  close(extra.read);
  close(extra.write);
}

TEST_F(PexUnix, MergedStderrFollowsTheRedirectedOutput) {
  struct {
    const char* label;
    bool error_file;
  } const cases[] = {{"standard error inherited", false}, {"error file given", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string out_name = dir / "out", err_name = dir / "err";
    int out_fd = pex_unix_open_write(pipeline, out_name.c_str(), 0, 0);
    int err_fd = c.error_file ? pex_unix_open_write(pipeline, err_name.c_str(), 0, 0) : 2;
    argv_list args = child_args({"out", "O", "err", "E"}, child_path);
    pid_t pid = start(args, PEX_MERGE_STDERR, 0, out_fd, err_fd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, wait_for(pid));
    // The two streams must share one open file and its offset. With separate openings of the file,
    // each would start at 0 and the E would overwrite the O.
    EXPECT_EQ("OE", read_file(out_name));
    if (c.error_file) {
      EXPECT_TRUE(test::exists(err_name));
      EXPECT_EQ("", read_file(err_name)) << "the error file receives nothing";
    }
  }
}

TEST_F(PexUnix, GivenEnvironmentIsAllTheChildSees) {
  // The pointer is kept as well as the value of PATH, so the test notices if the start swaps the
  // parent's environment and does not put it back.
  char** environ_before = environ;
  const std::string path_before = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  argv_list environment{"ONE=1", "TWO=two words"};
  pipe_ends out = make_pipe();
  argv_list args = child_args({"env"}, child_path);

  pid_t pid = start(args, 0, 0, out.write, 2, -1, environment.get());
  ASSERT_GT(pid, 0);
  EXPECT_EQ("ONE=1\nTWO=two words\n", drain_fd(out.read));
  EXPECT_EQ(0, wait_for(pid));
  EXPECT_EQ(environ_before, environ);
  EXPECT_EQ(path_before, std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
}

TEST_F(PexUnix, PathSearchFindsABareName) {
  const std::string child = child_path;
  const std::string child_dir = child.substr(0, child.rfind('/'));
  const std::string child_name = child.substr(child.rfind('/') + 1);
  const char* old_path = std::getenv("PATH");
  // Copied because the setenv below may replace the storage that old_path points to. After that,
  // old_path is used only to tell whether PATH was set at all.
  const std::string saved_path = old_path != nullptr ? old_path : "";
  // The scratch directory comes first and lacks the program, so the search has to go on past an
  // entry that fails.
  setenv("PATH", (dir.path() + ":" + child_dir + ":" + saved_path).c_str(), 1);

  pipe_ends out = make_pipe();
  argv_list args = child_args({"out", "found"}, child_name.c_str());
  pid_t pid = start(args, PEX_PATH_SEARCH, 0, out.write, 2);
  // PATH is restored before the assertion, which would leave the test at once if the start had
  // failed.
  if (old_path != nullptr)
    setenv("PATH", saved_path.c_str(), 1);
  else
    unsetenv("PATH");
  ASSERT_GT(pid, 0) << message;
  EXPECT_EQ("found", drain_fd(out.read));
  EXPECT_EQ(0, wait_for(pid));
}

// With an environment of its own, the program is looked up along that
// environment's PATH, which is what it will see.
TEST_F(PexUnix, PathSearchWithAnEnvironmentUsesItsPath) {
  const std::string child = child_path;
  const std::string child_dir = child.substr(0, child.rfind('/'));
  const std::string child_name = child.substr(child.rfind('/') + 1);
  struct {
    const char* label;
    std::string path_entry;
    bool found;
  } const cases[] = {
      {"found along the given PATH", "PATH=" + dir.path() + ":" + child_dir, true},
      {"not along the given PATH", "PATH=" + dir.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    argv_list environment{c.path_entry, "MARK=1"};
    pipe_ends out = make_pipe();
    argv_list args = child_args({"env"}, child_name.c_str());
    pid_t pid = start(args, PEX_PATH_SEARCH, 0, out.write, 2, -1, environment.get());
    // A failed start leaves the output descriptor with the caller, so both ends of the pipe are
    // closed here. After a start that works, only the read end is left to drain.
    if (!c.found) {
      EXPECT_EQ(-1, pid);
      EXPECT_STREQ("execvp", message);
      EXPECT_EQ(ENOENT, error);
      close(out.write);
      close(out.read);
      continue;
    }
    ASSERT_GT(pid, 0) << message;
    EXPECT_EQ(c.path_entry + "\nMARK=1\n", drain_fd(out.read));
    EXPECT_EQ(0, wait_for(pid));
  }
}

// With PATH search, a program file of no known format runs under /bin/sh,
// as execvp runs one: "$0" is the file and every argument after the first
// follows, however many there are (past the vector's room on the parent's
// frame).
TEST_F(PexUnix, PathSearchRunsAFileOfNoKnownFormatUnderTheShellWithEveryArgument) {
  // The file has no \"#!\" line, so the kernel refuses it as a program of unknown format. The loop
  // leaves the final argument in last, which begins as $0 for the case without arguments.
  write_file(dir / "script",
             "last=$0; for a do last=$a; done; printf '%s|%s|%s' \"$0\" \"$#\" \"$last\"\n", 0755);
  for (std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{5000}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> words{dir / "script"};
    for (std::size_t i = 1; i <= count; ++i) words.push_back("arg " + std::to_string(i));
    argv_list args{words};
    pipe_ends out = make_pipe();
    pid_t pid = start(args, PEX_PATH_SEARCH, 0, out.write, 2);
    ASSERT_GT(pid, 0) << message;
    close(out.write);
    // With 3 arguments the output is the script's path, then 3, then \"arg 3\", joined by bars.
    // With none it is the path, 0 and the path again.
    const std::string last = count == 0 ? dir / "script" : "arg " + std::to_string(count);
    EXPECT_EQ(dir / "script" + "|" + std::to_string(count) + "|" + last, drain_fd(out.read));
    EXPECT_EQ(0, wait_for(pid));
  }
}

// The program starts with the caller's signal mask, not with the one the
// start blocks everything with.
// A file of no known format found along PATH runs under the shell by the
// path it was found at: the stage runs in "/", where its bare name finds
// nothing.
TEST_F(PexUnix, ScriptFoundAlongPathRunsByItsFoundPathFromAnotherDirectory) {
  write_file(dir / "tool", "echo found along PATH\n", 0755);
  std::string path = "PATH=" + dir.path();
  // The strings must be writable and outlive the start, so the vector points into a local string.
  // With this PATH, the script can rely only on what the shell has built in, such as echo.
  char* environment[] = {path.data(), nullptr};
  pipe_ends out = make_pipe();
  argv_list args{"tool"};
  pid_t pid = start(args, PEX_PATH_SEARCH, 0, out.write, 2, -1, environment, "/");
  ASSERT_GT(pid, 0) << message;
  EXPECT_EQ("found along PATH\n", drain_fd(out.read));
  EXPECT_EQ(0, wait_for(pid));
}

// A file found along PATH that may not be run is remembered: a later entry
// where the name is missing gives ENOENT, but the start fails with EACCES.
TEST_F(PexUnix, PathSearchRemembersAFileItMayNotRun) {
  // No execute bit is set for anyone, so the kernel refuses the file with EACCES even to the
  // superuser.
  write_file(dir / "tool", "#!/bin/sh\nexit 0\n", 0644);
  std::string path = "PATH=" + dir.path() + ":" + (dir / "missing");
  char* environment[] = {path.data(), nullptr};
  argv_list args{"tool"};
  EXPECT_EQ(-1, start(args, PEX_PATH_SEARCH, 0, 1, 2, -1, environment));
  EXPECT_STREQ("execvp", message);
  EXPECT_EQ(EACCES, error) << std::strerror(error);
}

// A given environment without PATH is searched along the C library's default
// path, not along the caller's PATH.
TEST_F(PexUnix, PathSearchWithoutPathInTheEnvironmentUsesTheDefaultPath) {
  const char* own = std::getenv("PATH");
  const std::string saved = own != nullptr ? own : "";
  // The caller's PATH now leads to a directory without a program named true, so the start can work
  // only if the search does not use it.
  setenv("PATH", dir.path().c_str(), 1);
  std::string only = "TOV_ONLY=1";
  char* environment[] = {only.data(), nullptr};
  argv_list args{"true"};
  pid_t pid = start(args, PEX_PATH_SEARCH, 0, 1, 2, -1, environment);
  if (own != nullptr)
    setenv("PATH", saved.c_str(), 1);
  else
    unsetenv("PATH");
  ASSERT_GT(pid, 0) << message << ": " << std::strerror(error);
  EXPECT_EQ(0, wait_for(pid));
}

// A signal the caller ignores stays ignored in the program, as across any
// exec: a shell that sends itself SIGINT goes on.
TEST_F(PexUnix, SignalTheCallerIgnoresStaysIgnoredInTheProgram) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(0, sigaction(SIGINT, &ignore, &previous));
  pipe_ends out = make_pipe();
  argv_list args{"/bin/sh", "-c", "kill -INT $$; echo survived"};
  // Had the start reset SIGINT to its default, the shell would die of its own signal before the
  // echo and the output would be empty.
  pid_t pid = start(args, 0, 0, out.write, 2);
  sigaction(SIGINT, &previous, nullptr);
  ASSERT_GT(pid, 0) << message;
  EXPECT_EQ("survived\n", drain_fd(out.read));
  EXPECT_EQ(0, wait_for(pid));
}

TEST_F(PexUnix, ProgramStartsWithTheCallersSignalMask) {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, &before));
  pipe_ends out = make_pipe();
  argv_list args = child_args({"sigmask"}, child_path);
  pid_t pid = start(args, 0, 0, out.write, 2);
  sigset_t after;
  // One call restores the old mask and fetches the one in force after the start, which the last
  // two checks examine.
  pthread_sigmask(SIG_SETMASK, &before, &after);
  ASSERT_GT(pid, 0);
  // The child must list SIGUSR2 and nothing else. A further number would mean that signals blocked
  // during the start had stayed blocked in the program.
  EXPECT_EQ(std::to_string(SIGUSR2) + "\n", drain_fd(out.read));
  EXPECT_EQ(0, wait_for(pid));
  EXPECT_EQ(1, sigismember(&after, SIGUSR2)) << "the caller's mask is as it was";
  // SIGTERM was not blocked by this test, so finding it blocked would show that the start left its
  // own mask behind in the caller.
  EXPECT_EQ(0, sigismember(&after, SIGTERM));
}

// A start that fails in the child comes back through the report pipe; the
// child says nothing on its standard error and is not left behind.
struct start_failure_case {
  const char* label;
  const char* program;  // "$T/..." in the scratch directory
  int flags;
  bool bad_input;     // in_fd a descriptor that is not open
  bool bad_close_fd;  // close_fd a descriptor that is not open
  // The name that message must hold: the system or library call that failed in the child.
  const char* call;
  int error_number;
};

// GoogleTest finds this by argument type and prints the label in place of the raw bytes of the
// structure.
void PrintTo(const start_failure_case& c, std::ostream* os) {
  *os << c.label;
}

class StartFailure : public PexUnix, public ::testing::WithParamInterface<start_failure_case> {};

TEST_P(StartFailure, ComesBackThroughTheReportPipe) {
  const start_failure_case& c = GetParam();
  write_file(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
  // Executable but of no known format. Without path search there is no fall back to the shell, so
  // the exec error ENOEXEC comes back unchanged.
  write_file(dir / "garbage", std::string("\x01\x02\x03 not a program\n"), 0755);
  std::string program = c.program;
  // \"$T/missing\" becomes the scratch directory followed by \"/missing\", and \"$T\" alone
  // becomes the directory itself.
  if (program.compare(0, 2, "$T") == 0) program = dir.path() + program.substr(2);
  const int not_open = 900;
  ASSERT_FALSE(fd_is_open(not_open));

  pipe_ends out = make_pipe(), err = make_pipe();
  argv_list args{program};
  pid_t pid = start(args, c.flags, c.bad_input ? not_open : 0, out.write, err.write,
                    c.bad_close_fd ? not_open : -1);

  EXPECT_EQ(-1, pid);
  EXPECT_STREQ(c.call, message);
  EXPECT_EQ(c.error_number, error) << std::strerror(error);
  EXPECT_TRUE(fd_is_open(out.write)) << "left for the caller to close";
  EXPECT_TRUE(fd_is_open(err.write)) << "left for the caller to close";
  // The write ends must be closed before the draining below, which would otherwise wait for an end
  // that never comes.
  close(out.write);
  close(err.write);
  EXPECT_EQ("", drain_fd(err.read)) << "the child wrote nothing on its standard error";
  EXPECT_EQ("", drain_fd(out.read));
}

INSTANTIATE_TEST_SUITE_P(
    Pex, StartFailure,
    ::testing::Values(
        start_failure_case{"MissingProgramWithPathSearch", "$T/missing", PEX_PATH_SEARCH, false,
                           false, "execvp", ENOENT},
        start_failure_case{"MissingProgram", "$T/missing", 0, false, false, "execv", ENOENT},
        start_failure_case{"BareMissingNameWithPathSearch", "tov-no-such-program", PEX_PATH_SEARCH,
                           false, false, "execvp", ENOENT},
        start_failure_case{"BareMissingNameWithoutPathSearch", "tov-no-such-program", 0, false,
                           false, "execv", ENOENT},
        start_failure_case{"FileWithoutExecutePermission", "$T/plain", 0, false, false, "execv",
                           EACCES},
        start_failure_case{"FileWithoutExecutePermissionWithPathSearch", "$T/plain",
                           PEX_PATH_SEARCH, false, false, "execvp", EACCES},
        start_failure_case{"Directory", "$T", 0, false, false, "execv", EACCES},
        start_failure_case{"EmptyNameWithPathSearch", "", PEX_PATH_SEARCH, false, false, "execvp",
                           ENOENT},
        start_failure_case{"EmptyName", "", 0, false, false, "execv", ENOENT},
        start_failure_case{"ExecutableGarbage", "$T/garbage", 0, false, false, "execv", ENOEXEC},
        start_failure_case{"InputDescriptorNotOpen", TOV_TEST_CHILD_PATH, 0, true, false, "dup2",
                           EBADF},
        start_failure_case{"CloseFdNotOpen", TOV_TEST_CHILD_PATH, 0, false, true, "close", EBADF}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// How a child's failure reaches the parent in this process: what the first
// start learns (a pipe where vfork copies the memory, as under a thread
// sanitizer). Each test program learns it once, in a start of its own.
pex_unix_report_path learned_report_path(pex_pipeline* pipeline) {
  // The initializer runs at the first call only, so a pipeline passed in later is ignored and the
  // stored answer returned.
  static const pex_unix_report_path learned = [pipeline] {
    // Forgetting what earlier tests have taught the back end makes the next start find it out
    // anew.
    pex_unix_set_report_path(pex_unix_report_path::unknown);
    argv_list args{TOV_TEST_CHILD_PATH, "exit", "0"};
    int process_fd = -1, error = 0;
    const char* message = nullptr;
    pid_t pid = pex_unix_exec_child(pipeline, 0, args.program(), args.get(), nullptr, nullptr, 0, 1,
                                    2, -1, &process_fd, &message, &error);
    EXPECT_GT(pid, 0) << message;
    int status = -1;
    if (pid > 0) pex_unix_wait(pipeline, pid, process_fd, &status, nullptr, -1, &message, &error);
    // This start bypasses the fixture's map, so the descriptor is closed here; otherwise the
    // teardown would count it as leaked.
    if (process_fd >= 0) close(process_fd);
    return pex_unix_get_report_path();
  }();
  return learned;
}

// With no descriptor left, a start is reported as started only when its
// program started: a failure in the child comes back through the memory it
// shares with the parent, and where the start needs a report pipe that
// cannot be made, the start fails with the pipe's error. Nothing is said on
// the child's standard error.
TEST_F(PexUnix, WithNoDescriptorLeftAStartIsStartedOnlyWhenItsProgramIs) {
  // Learned before the limit is imposed, since a first start needs descriptors for its pipe.
  const pex_unix_report_path learned = learned_report_path(pipeline);
  EXPECT_NE(learned, pex_unix_report_path::unknown);
  struct {
    const char* label;
    pex_unix_report_path path;
    std::vector<std::string> program;
    int flags;
    std::string expected;
  } const cases[] = {
      {"execv, shared memory",
       pex_unix_report_path::shared_memory,
       {"/nonexistent/tool"},
       0,
       "execv: No such file or directory"},
      {"execvp, shared memory",
       pex_unix_report_path::shared_memory,
       {"/nonexistent/tool"},
       PEX_PATH_SEARCH,
       "execvp: No such file or directory"},
      {"started, shared memory",
       pex_unix_report_path::shared_memory,
       {TOV_TEST_CHILD_PATH, "exit", "3"},
       0,
       "status 3"},
      {"execv, first start",
       pex_unix_report_path::unknown,
       {"/nonexistent/tool"},
       0,
       "pipe2: Too many open files"},
      {"started, first start",
       pex_unix_report_path::unknown,
       {TOV_TEST_CHILD_PATH, "exit", "3"},
       0,
       "pipe2: Too many open files"},
      {"execvp, pipe",
       pex_unix_report_path::pipe,
       {"/nonexistent/tool"},
       PEX_PATH_SEARCH,
       "pipe2: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Shared memory can be forced only where the learning start found it. If vfork copies the
    // memory, a failure written by the child would not reach the parent.
    if (c.path == pex_unix_report_path::shared_memory && learned != c.path) continue;
    std::string seen = test::in_subprocess([&]() -> std::string {
      // Made before the descriptors run out, so that there is still a way to see what the child
      // says.
      pipe_ends err = make_pipe();
      struct rlimit limit = {64, 64};
      setrlimit(RLIMIT_NOFILE, &limit);
      // Opens until the limit of 64 is reached and open fails. The descriptors are not closed, as
      // they vanish with the forked copy.
      while (open("/dev/null", O_RDONLY) >= 0) {
      }
      pex_unix_set_report_path(c.path);
      argv_list args{c.program};
      int process_fd = -1;
      pid_t pid = pex_unix_exec_child(pipeline, c.flags, args.program(), args.get(), nullptr,
                                      nullptr, 0, 1, err.write, -1, &process_fd, &message, &error);
      std::string report;
      if (pid <= 0) {
        report = std::string(message != nullptr ? message : "?") + ": " + std::strerror(error);
        close(err.write);
      } else {
        int status = 0;
        pex_unix_wait(pipeline, pid, process_fd, &status, nullptr, -1, &message, &error);
        report = "status " + std::to_string(WEXITSTATUS(status));
      }
      // Whatever the child wrote on its standard error is added to the report, so an expected text
      // with nothing after it also proves the child's silence.
      return report + drain_fd(err.read);
    });
    EXPECT_EQ(c.expected, seen);
  }
}

// ---------------------------------------------------------------------------
// Waiting.

TEST_F(PexUnix, WaitStoresTheWaitStatus) {
  struct {
    std::vector<std::string> script;
    int status;
  } const cases[] = {
      {{"exit", "0"}, 0}, {{"exit", "2"}, 0x200}, {{"exit", "255"}, 0xff00}, {{"raise", "9"}, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script[1]);
    std::vector<std::string> words{child_path};
    words.insert(words.end(), c.script.begin(), c.script.end());
    argv_list args(std::move(words));
    pid_t pid = start(args, 0, 0, 1, 2);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(c.status, wait_for(pid));
  }
}

TEST_F(PexUnix, TimedWaitGivesZeroWhileTheChildRunsAndSignalReachesIt) {
  argv_list args = child_args({"sleep", "600"}, child_path);
  pid_t pid = start(args, 0, 0, 1, 2);
  ASSERT_GT(pid, 0);
  int status = -1;
  // A limit of 0 only looks, while 50 really waits. The child sleeps far longer than either, so
  // both must come back with nothing reaped.
  for (int timeout_ms : {0, 50}) {
    EXPECT_EQ(0, pex_unix_wait(pipeline, pid, process_fd_of(pid), &status, nullptr, timeout_ms,
                               &message, &error));
    EXPECT_EQ(-1, status) << "nothing stored while it runs";
  }
  EXPECT_EQ(1, pex_unix_signal(pipeline, pid, process_fd_of(pid), SIGTERM));
  // The limit of ten seconds turns a lost signal into a failed check instead of a wait for the
  // whole sleep.
  status = wait_for(pid, nullptr, 10000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

// A child that has ended is not signalled, and neither is one that someone
// else reaped: its process descriptor still names it, not a newer process
// that may have its pid.
TEST_F(PexUnix, SignalReachesOnlyARunningChild) {
  argv_list args = child_args({"exit", "0"}, child_path);
  pid_t pid = start(args, 0, 0, 1, 2);
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped. A plain kill would still succeed on
  // its pid in that state, so the back end has to tell an ended child from a running one.
  ASSERT_EQ(0, test::again_on_eintr([&] {
              return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            }));
  EXPECT_EQ(0, pex_unix_signal(pipeline, pid, process_fd_of(pid), SIGTERM)) << "ended";
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0)) << "reaped behind the back end's back";
  EXPECT_EQ(0, pex_unix_signal(pipeline, pid, process_fd_of(pid), SIGTERM)) << "reaped";
  EXPECT_EQ(
      -1, pex_unix_wait(pipeline, pid, process_fd_of(pid), &status, nullptr, -1, &message, &error));
  EXPECT_EQ(ECHILD, error);
  // There is no child left for wait_for to reap, so only the descriptor and its entry are dropped.
  forget(pid);
}

TEST_F(PexUnix, ChildEntersTheGivenDirectory) {
  const std::string sub = dir / "sub";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  // A relative program name is taken from the directory entered.
  ASSERT_EQ(0, symlink(child_path, (sub + "/tool").c_str()));
  char before[4096];
  ASSERT_NE(nullptr, getcwd(before, sizeof before));
  struct {
    const char* label;
    const char* program;
    int flags;
  } const cases[] = {
      {"absolute program", child_path, 0},
      {"relative program", "./tool", 0},
      {"relative program searched", "./tool", PEX_PATH_SEARCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pipe_ends out = make_pipe();
    argv_list args{c.program, "touch", "made-here"};
    pid_t pid = start(args, c.flags, 0, out.write, 2, -1, nullptr, sub.c_str());
    ASSERT_GT(pid, 0) << message << ": " << std::strerror(error);
    close(out.read);
    EXPECT_EQ(0, wait_for(pid));
    EXPECT_TRUE(test::exists(sub + "/made-here"));
    // Removed so that the next case cannot pass on the file made by this one.
    std::remove((sub + "/made-here").c_str());
  }
  char after[4096];
  ASSERT_NE(nullptr, getcwd(after, sizeof after));
  EXPECT_STREQ(before, after) << "the caller's directory stays";
}

TEST_F(PexUnix, DirectoryThatCannotBeEnteredFailsTheStartWithChdir) {
  const std::string file = dir / "file";
  write_file(file, "");
  struct {
    const char* label;
    std::string directory;
    int error;
  } const cases[] = {
      {"missing", dir / "missing", ENOENT},
      {"a file", file, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    argv_list args = child_args({"exit", "0"}, child_path);
    // Cleared so that the \"chdir\" of the first case cannot satisfy the check in the second.
    message = nullptr;
    EXPECT_EQ(-1, start(args, 0, 0, 1, 2, -1, nullptr, c.directory.c_str()));
    EXPECT_STREQ("chdir", message);
    EXPECT_EQ(c.error, error);
  }
}

TEST_F(PexUnix, WaitWithTimesFillsAllFourFields) {
  argv_list args = child_args({"spin", "200", "exit", "4"}, child_path);
  pid_t pid = start(args, 0, 0, 1, 2);
  ASSERT_GT(pid, 0);
  // Each field starts at its largest value, which the bounds below reject, so a field that the
  // wait did not fill fails its check.
  pex_stage_time times{~0ull, ~0ull, ~0ull, ~0ull};
  EXPECT_EQ(4 << 8, wait_for(pid, &times));
  EXPECT_LT(times.user_usec, 1000000u);
  EXPECT_LT(times.system_usec, 1000000u);
  EXPECT_LT(times.user_sec, 60u);
  EXPECT_LT(times.system_sec, 60u);
  const std::uint64_t total_usec =
      (times.user_sec + times.system_sec) * 1000000 + times.user_usec + times.system_usec;
  // The bound lies below the 200000 microseconds asked for, to leave room for coarse accounting.
  // For example, 190000 in user mode and 5000 in the kernel make 195000, which passes.
  EXPECT_GE(total_usec, 150000u) << "the child spun for 200 ms of processor time";
  EXPECT_GT(times.user_sec * 1000000 + times.user_usec,
            times.system_sec * 1000000 + times.system_usec)
      << "a spinning child spends its time in user mode, not in the kernel";
}

TEST_F(PexUnix, WaitForSomethingNotAChildFails) {
  for (bool with_times : {false, true}) {
    SCOPED_TRACE(with_times);
    pex_stage_time times{};
    int status = 12345;
    message = nullptr;
    // A process is not its own child, so its own pid gives ECHILD at once, even without a time
    // limit. The test covers the call with and without times.
    EXPECT_EQ(-1, pex_unix_wait(pipeline, getpid(), -1, &status, with_times ? &times : nullptr, -1,
                                &message, &error));
    EXPECT_STREQ("wait", message);
    EXPECT_EQ(ECHILD, error);
  }
}

}  // namespace
}  // namespace tov
