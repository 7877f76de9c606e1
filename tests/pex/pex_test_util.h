// Small helpers shared by the process-execution tests: scratch directories,
// argument vectors, file and descriptor inspection.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace pex_test {

// A fresh directory from mkdtemp, removed with its content at the end.
class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points TMPDIR at a directory of this test process's own before anything
// chooses the temporary directory (which happens once per process).
class tmpdir_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = new scratch_dir;
    setenv("TMPDIR", dir_->path().c_str(), 1);
  }
  void TearDown() override { delete dir_; }

 private:
  scratch_dir* dir_ = nullptr;
};

// A null-terminated argument vector that owns its strings.
class argv_list {
 public:
  argv_list(std::initializer_list<std::string> words)
      : argv_list(std::vector<std::string>(words)) {}
  explicit argv_list(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  // The pointers point into the strings, so the list never moves.
  argv_list(const argv_list&) = delete;
  argv_list& operator=(const argv_list&) = delete;

  char* const* get() const { return pointers_.data(); }
  const char* program() const { return pointers_[0]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// A plain pipe: element 0 the read end, element 1 the write end.
struct pipe_ends {
  int read = -1;
  int write = -1;
};

inline pipe_ends make_pipe() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

// The helper child with a script: its path first, then the script's words.
inline argv_list child_args(std::initializer_list<std::string> script, const char* program) {
  std::vector<std::string> words{program};
  words.insert(words.end(), script.begin(), script.end());
  return argv_list(std::move(words));
}

inline std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline int count_open_fds() {
  return static_cast<int>(list_dir("/proc/self/fd").size());
}

inline bool fd_is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& path) {
  std::string content;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
  std::fclose(f);
  return content;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
  ASSERT_EQ(0, fchmod(fd, mode));
  close(fd);
}

// Everything until end of file; the descriptor is closed.
inline std::string drain_fd(int fd) {
  std::string content;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    content.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return content;
}

// Everything until end of file; the stream stays open.
inline std::string drain_stream(std::FILE* stream) {
  std::string content;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) content.append(buffer, n);
  return content;
}

// Runs `body` in a forked copy of this process and returns the text that it
// returned there, with a note when the copy did not end normally.
template <typename Body>
std::string in_subprocess(Body body) {
  pipe_ends result = make_pipe();
  pid_t pid = fork();
  if (pid == 0) {
    close(result.read);
    const std::string text = body();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = write(result.write, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(result.write);
  std::string written = drain_fd(result.read);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    written += " [subprocess ended with status " + std::to_string(status) + "]";
  return written;
}

// The calling process has no child left, neither running nor a zombie.
inline ::testing::AssertionResult no_children_left() {
  int status;
  errno = 0;
  pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid == -1 && errno == ECHILD) return ::testing::AssertionSuccess();
  if (pid > 0) return ::testing::AssertionFailure() << "reaped a zombie, pid " << pid;
  return ::testing::AssertionFailure() << "a child is still running (waitpid gave " << pid << ")";
}

}  // namespace pex_test
