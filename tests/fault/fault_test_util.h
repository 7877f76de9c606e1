// Helpers shared by the fault and descriptor tests: scratch directories,
// argument vectors, descriptor listings and reaping.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace fault_test {

// A fresh directory made by mkdtemp, removed with its content at the end.
class scratch_dir {
 public:
  scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tov-fault-XXXXXX").string();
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

// Temporary files that the pipeline makes land in a directory of this test
// process; TMPDIR must be set before anything chooses the directory.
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
  argv_list(std::initializer_list<std::string> words) : words_(words) {
    for (std::string& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }
  const char* program() const { return pointers_[0]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// The descriptors open in this process (the listing's own one left out).
inline std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// The descriptors that a program started now would inherit.
inline std::set<int> inheritable_fds() {
  std::set<int> fds;
  for (int fd : open_fds()) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

inline bool fd_is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

inline std::string read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  std::string content;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
  std::fclose(f);
  return content;
}

inline void write_file(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(content.c_str(), f);
  std::fclose(f);
}

// A listing written by the helper child's "fds" command.
inline std::set<int> read_fd_listing(const std::string& path) {
  std::set<int> fds;
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {-1};
  int fd;
  while (std::fscanf(f, "%d", &fd) == 1) fds.insert(fd);
  std::fclose(f);
  return fds;
}

inline std::string describe(const std::set<int>& fds) {
  std::string text = "{";
  for (int fd : fds) text += " " + std::to_string(fd);
  return text + " }";
}

// The calling process has no child left, neither running nor a zombie.
inline ::testing::AssertionResult no_children_left() {
  int status;
  errno = 0;
  pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid == -1 && errno == ECHILD) return ::testing::AssertionSuccess();
  if (pid > 0) return ::testing::AssertionFailure() << "found an unreaped child, pid " << pid;
  return ::testing::AssertionFailure() << "a child is still running";
}

// Reaps every child, waiting for those still running; how many there were.
inline int reap_all_children() {
  int reaped = 0;
  int status;
  while (waitpid(-1, &status, 0) > 0) ++reaped;
  return reaped;
}

}  // namespace fault_test
