// Helpers shared by the tests.
#include "test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern "C" char** environ;

namespace tov::test {

scratch_dir::scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tov-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable array that ends in a NUL.
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  path_ = buffer.data();
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  // Make everything writable again so that removal works for fixtures that
  // took permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the is_symlink test keeps chmod away from a link's target. A
    // directory is opened for its entries only at the next increment, after its permissions are
    // back.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  // The iterator yields only what lies below path_, so the top directory needs its own chmod.
  chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

void write_file(const std::string& path, const std::string& content, int mode) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) make_dirs(p.parent_path().string());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // Closing flushes the stream, so a write error that shows up only then is still seen by the
  // check of f.
  f.close();
  ASSERT_TRUE(f) << "cannot write " << path;
  // chmod sets the exact mode whatever the umask, also on a file that existed before.
  ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  // A file that cannot be opened gives an empty string and no failure; process_gone and
  // read_argv_log build on that.
  return s.str();
}

void copy_file(const std::string& from, const std::string& to, int mode) {
  write_file(to, read_file(from), mode);
}

void symlink_to(const std::string& target, const std::string& link) {
  std::filesystem::path p(link);
  if (p.has_parent_path()) make_dirs(p.parent_path().string());
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

int run_result::exit_code() const {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
int run_result::term_signal() const {
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

namespace {

// What execvp searches where there is no PATH.
constexpr char default_path[] = "/bin:/usr/bin";

// The first executable regular file `name` along the ":"-separated `list`,
// as execvp finds it: an empty entry is the working directory ("./name").
// Empty when no entry holds one.
std::string find_along_path(const std::string& name, const std::string& list) {
  // With the list "/a::/b" and the name "x" the candidates are "/a/x", "./x" and "/b/x". An empty
  // list still has one empty entry and tries "./x".
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string dir = list.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // access also grants X_OK on a directory that may be searched, so stat must confirm a regular
    // file.
    if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      return candidate;
    if (end == list.size()) return "";
    start = end + 1;
  }
}

// The pointers borrow the buffers of `strings`, which must stay alive and unchanged as long as the
// result is used. The null at the end is what execve needs to find the end of the array.
std::vector<char*> c_vector(const std::vector<std::string>& strings) {
  std::vector<char*> v;
  for (const auto& s : strings) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

// The input file, the argument arrays and the PATH lookup are prepared before fork, so the child
// only has to set up descriptors, signals, limits and ids before execve. Setup errors end it with
// 124 to 126, a failed exec with 127.
started::started(const start_options& options) : options_(options) {
  const start_options& o = options_;
  std::string in_path = io_ / "in", out_path = io_ / "out", err_path = io_ / "err";
  write_file(in_path, o.input);
  std::vector<char*> args = c_vector(o.argv);
  std::vector<char*> envp = c_vector(o.env);
  // A bare name is looked up along the PATH of the given environment, as a
  // shell would, so that the program sees only its bare name.
  std::string program = o.program;
  if (program.empty() && !o.argv.empty()) {
    program = o.argv[0];
    if (program.find('/') == std::string::npos) {
      const std::string* path = nullptr;
      for (const auto& e : o.env) {
        // When env holds PATH more than once, the first entry counts.
        if (path == nullptr && e.rfind("PATH=", 0) == 0) path = &e;
      }
      std::string found =
          find_along_path(program, path != nullptr ? path->substr(5) : default_path);
      if (!found.empty()) program = found;
    }
  }
  constexpr uid_t nobody = 65534;

  pid_ = fork();
  if (pid_ == 0) {
    if (o.own_group) setpgid(0, 0);
    // The files are opened before the change of directory and of user: mkdtemp creates the scratch
    // directory with mode 0700, so user 65534 could not reach them later.
    int in = open(in_path.c_str(), O_RDONLY);
    int out =
        o.stdout_fd >= 0 ? o.stdout_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // This must come after the dup2 calls, since it also closes the originals of the three files
    // and whatever else the test process had open.
    close_range(3, ~0U, 0);
    // A second way to the error file, so that an exec failure can be reported even when `closed`
    // names descriptor 2. Close-on-exec hides it from the started program.
    int report = fcntl(2, F_DUPFD_CLOEXEC, 3);
    // These are duplicates of descriptor 0 and share its file offset. They are made before the
    // `closed` loop, which may close 0.
    for (int fd : o.inherited) {
      if (fd == report || dup2(0, fd) < 0) _exit(126);
    }
    for (int fd : o.closed) close(fd);
    // Dispositions a test runner may have changed go back to their defaults.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    // The signal mask survives execve, so it is replaced as a whole; adding to it would pass on
    // signals the test process had blocked.
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : o.blocked) sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (o.own_group) {
      struct rlimit no_core {
        0, 0
      };
      // The hard limit is zero too, so an unprivileged program cannot raise it again.
      setrlimit(RLIMIT_CORE, &no_core);
    }
    if (o.data_limit != RLIM_INFINITY) {
      struct rlimit limit {
        o.data_limit, o.data_limit
      };
      if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(125);
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    // Groups go first and the user last, because giving up root takes away the right to change the
    // groups. Real, effective and saved ids are all set, so there is no way back.
    if (o.as_nobody && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                        setresuid(nobody, nobody, nobody) != 0)) {
      _exit(124);
    }
    execve(program.c_str(), args.data(), envp.data());
    // Reached only when execve failed. wait() reads this text back from the error file, and
    // failed_to_start looks for its beginning.
    dprintf(report, "launch: execve: %s\n", std::strerror(errno));
    // _exit skips the exit handlers and the unflushed stdio buffers that fork copied from the test
    // process.
    _exit(127);
  }
  if (pid_ < 0) {
    // pid_ is now negative, so running() gives false, wait() returns at once with status -1, and
    // the destructor has nothing to kill.
    ADD_FAILURE() << "fork failed";
    return;
  }
  // Set on both sides, so that the group exists whichever runs first.
  if (o.own_group) setpgid(pid_, pid_);
}

started::~started() {
  if (pid_ <= 0) return;
  // Done even after the program was reaped, since processes it started may live on in the group.
  // An empty group only makes kill fail, which is ignored here.
  if (options_.own_group) signal_if_running(pid_, SIGKILL, signal_target::group);
  if (!waited_) {
    signal_if_running(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool started::running() {
  if (waited_ || pid_ <= 0) return false;
  // With WNOHANG waitpid returns 0 while the program runs. Once it has reaped the process, waited_
  // prevents a second call, as the pid may by then belong to another process.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) waited_ = true;
  return !waited_;
}

run_result started::wait(double timeout_seconds) {
  if (timeout_seconds < 0) timeout_seconds = options_.timeout_seconds;
  // The steady clock is not moved by changes of the system time. Microseconds keep fractions: 0.25
  // s becomes 250,000.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(static_cast<long long>(timeout_seconds * 1e6));
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      signal_if_running(pid_, SIGKILL,
                        options_.own_group ? signal_target::group : signal_target::process);
      // Blocks until the killed program is reaped, so the result shows SIGKILL as term_signal()
      // unless it ended just before.
      waitpid(pid_, &status_, 0);
      waited_ = true;
      ADD_FAILURE() << (options_.argv.empty() ? options_.program : options_.argv[0]) << " (pid "
                    << pid_ << ") did not end within " << timeout_seconds << " s and was killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run_result result;
  result.status = status_;
  // With a stdout_fd of the caller's no such file is created, and `out` stays empty.
  result.out = read_file(io_ / "out");
  result.err = read_file(io_ / "err");
  return result;
}

run_result launch(const start_options& options) {
  // The temporary lives until the return value is made, so the capture files are read before its
  // scratch directory is removed.
  return started(options).wait();
}

bool failed_to_start(const run_result& r) {
  // A program may exit with 127 by itself, so the message is checked as well.
  return r.exit_code() == 127 && r.err.rfind("launch: execve: ", 0) == 0;
}

run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& input, const std::string& cwd, int timeout_seconds) {
  start_options o;
  o.argv = argv;
  o.env = env;
  o.input = input;
  o.cwd = cwd;
  o.timeout_seconds = timeout_seconds;
  return launch(o);
}

namespace {

start_options group_options(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& cwd,
                            int stdout_fd, const std::string& program) {
  start_options o;
  o.argv = argv;
  o.env = env;
  o.cwd = cwd;
  o.stdout_fd = stdout_fd;
  // Filling in argv[0] here bypasses the PATH lookup in the constructor of `started`; a bare name
  // is then taken relative to `cwd`.
  o.program = program.empty() && !argv.empty() ? argv[0] : program;
  o.own_group = true;
  return o;
}

}  // namespace

group_process::group_process(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& cwd,
                             int stdout_fd, const std::string& program)
    : started(group_options(argv, env, cwd, stdout_fd, program)) {}

namespace {

// Records a fatal failure for a pid that is not > 0; true when it is > 0.
bool signal_pid_is_safe(pid_t pid) {
  // A fatal assertion returns without a value, so it needs a void function; the lambda lets the
  // outer one still return a bool.
  [pid] {
    ASSERT_GT(pid, 0) << "refusing to signal pid " << pid << ": kill would reach other processes";
  }();
  return pid > 0;
}

int kill_target(pid_t pid, int signal_number, signal_target target) {
  // kill takes a negative pid as a process group. Callers check first that pid is > 0.
  return kill(target == signal_target::group ? -pid : pid, signal_number);
}

}  // namespace

void send_signal(pid_t pid, int signal_number, signal_target target) {
  if (!signal_pid_is_safe(pid)) return;
  ASSERT_EQ(0, kill_target(pid, signal_number, target))
      << "signal " << signal_number << " to "
      << (target == signal_target::group ? "group " : "pid ") << pid << ": "
      << std::strerror(errno);
}

bool signal_if_running(pid_t pid, int signal_number, signal_target target) {
  return signal_pid_is_safe(pid) && kill_target(pid, signal_number, target) == 0;
}

std::string system_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_along_path(name, path != nullptr ? path : default_path);
}

bool process_gone(int pid) {
  if (!signal_pid_is_safe(pid)) return true;
  // Signal 0 sends nothing: kill only says whether the process exists.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // A process that ended but is not reaped yet is a zombie: state Z.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The line looks like "42 (name) S 1 ...", and the name may itself contain ")", so the last one
  // is searched; the state letter follows after one space.
  std::size_t close_paren = stat.rfind(')');
  // An empty text means the process vanished between kill and the read, which counts as gone.
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return stat.empty();
  return stat[close_paren + 2] == 'Z';
}

std::string child_script(const std::vector<std::string>& actions) {
  std::string script;
  for (const auto& action : actions) {
    EXPECT_EQ(action.find('|'), std::string::npos) << "an action of the helper child holds '|'";
    // The leading "|" makes split_script choose it as separator, which also keeps empty words:
    // "setenv", "A", "" becomes "|setenv|A|" and is read back as three words.
    script += "|" + action;
  }
  return script;
}

std::vector<std::vector<std::string>> read_argv_log(const std::string& path, bool one_run) {
  // Each argument is followed by a NUL, each run by "\n". A newline right
  // after a NUL (or opening a run) ends the run, unless the log holds one
  // run only: then only the last character ends it, and an argument may
  // begin with a newline.
  std::string content = read_file(path);
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> current;
  std::string arg;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    bool last = i + 1 == content.size();
    if (c == '\0') {
      current.push_back(arg);
      arg.clear();
    } else if (c == '\n' && arg.empty() && (last || !one_run)) {
      // For "t", NUL, newline, "x", NUL, newline this gives the runs {"t"} and {"x"}; with one_run
      // it gives the single run {"t", "\nx"}.
      runs.push_back(current);
      current.clear();
    } else {
      arg += c;
    }
  }
  EXPECT_TRUE(arg.empty() && current.empty()) << path << " ends in the middle of a run";
  if (one_run) {
    EXPECT_LE(runs.size(), 1u) << path << " holds more than one run";
  }
  return runs;
}

std::vector<std::string> read_one_argv_log(const std::string& path) {
  auto runs = read_argv_log(path, true);
  return runs.empty() ? std::vector<std::string>{} : runs.front();
}

std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> env;
  auto named = [](const std::string& entry, const std::string& name) {
    // Comparing the "=" too keeps the name PATH from matching an entry such as "PATHEXT=1".
    return entry.compare(0, name.size() + 1, name + "=") == 0;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool drop = false;
    for (const auto& name : unset) drop = drop || named(entry, name);
    for (const auto& s : set) drop = drop || named(entry, s.substr(0, s.find('=')));
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

}  // namespace tov::test
