// Helpers shared by the tests.
#include "test_util.h"

#include <fcntl.h>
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
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tov-test-XXXXXX";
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
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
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
  f.close();
  ASSERT_TRUE(f) << "cannot write " << path;
  ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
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
  return lstat(path.c_str(), &st) == 0;
}

int run_result::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int run_result::term_signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

namespace {

std::vector<char*> c_vector(const std::vector<std::string>& strings) {
  std::vector<char*> v;
  for (const auto& s : strings) v.push_back(const_cast<char*>(s.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& input, const std::string& cwd, int timeout_seconds) {
  run_result result;
  scratch_dir io;
  std::string in_path = io / "in", out_path = io / "out", err_path = io / "err";
  write_file(in_path, input);
  std::vector<char*> args = c_vector(argv);
  std::vector<char*> envp = c_vector(env);
  // A bare name is looked up along the PATH of the given environment, as a
  // shell would, so that the program sees only its bare name.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    std::string path;
    for (const auto& e : env) {
      if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    }
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + argv[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      start = end + 1;
    }
  }

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    pid_t r = waitpid(pid, &result.status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &result.status, 0);
      ADD_FAILURE() << argv[0] << " did not end within " << timeout_seconds << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

group_process::group_process(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& cwd,
                             int stdout_fd, const std::string& program) {
  std::string in_path = io_ / "in", out_path = io_ / "out", err_path = io_ / "err";
  write_file(in_path, "");
  std::vector<char*> args = c_vector(argv);
  std::vector<char*> envp = c_vector(env);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int in = open(in_path.c_str(), O_RDONLY);
    int out = stdout_fd >= 0 ? stdout_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close_range(3, ~0U, 0);
    // Dispositions a test runner may have changed go back to their defaults.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.empty() ? args[0] : program.c_str(), args.data(), envp.data());
    _exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  // Set on both sides, so that the group exists whichever runs first.
  setpgid(pid_, pid_);
}

group_process::~group_process() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  if (!waited_) waitpid(pid_, nullptr, 0);
}

run_result group_process::wait(double timeout_seconds) {
  run_result result;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(static_cast<long long>(timeout_seconds * 1e6));
  while (!waited_ && pid_ > 0) {
    pid_t r = waitpid(pid_, &result.status, WNOHANG);
    if (r == pid_) {
      waited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &result.status, 0);
      waited_ = true;
      ADD_FAILURE() << "process group " << pid_ << " did not end within " << timeout_seconds
                    << " s and was killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.out = read_file(io_ / "out");
  result.err = read_file(io_ / "err");
  return result;
}

std::string system_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string candidate = rest.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool process_gone(int pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // A process that ended but is not reaped yet is a zombie: state Z.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return stat.empty();
  return stat[close_paren + 2] == 'Z';
}

std::string child_script(const std::vector<std::string>& actions) {
  std::string script;
  for (const auto& action : actions) {
    EXPECT_EQ(action.find('|'), std::string::npos) << "an action of the helper child holds '|'";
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
