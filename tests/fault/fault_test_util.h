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

#include "pex_test_util.h"

namespace fault_test {

// Scratch directories, TMPDIR per process, argument vectors and the file
// and child helpers are those of the pipeline tests.
using pex_test::argv_list;
using pex_test::fd_is_open;
using pex_test::no_children_left;
using pex_test::read_file;
using pex_test::scratch_dir;
using pex_test::tmpdir_environment;
using pex_test::write_file;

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

// Reaps every child, waiting for those still running; how many there were.
inline int reap_all_children() {
  int reaped = 0;
  int status;
  while (waitpid(-1, &status, 0) > 0) ++reaped;
  return reaped;
}

}  // namespace fault_test
