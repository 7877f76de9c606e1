// The temporary directory, chosen once per process, and unique temporary files.
#include "support/tempfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/xalloc.h"

namespace tov {

namespace {

// Written once, inside the pthread_once below, before any caller can read
// it. The C library's once rather than std::call_once, so that the wrappers,
// which use this file, need no C++ runtime.
const char* chosen_tmpdir = nullptr;
pthread_once_t tmpdir_chosen = PTHREAD_ONCE_INIT;

// Whoever may rename or replace files in a directory decides what a name
// there opens: its owner always (sticky bit or not), and every user who may
// write to it unless the sticky bit keeps each file to its owner. A candidate
// is used only when that is the caller alone (or root, who can do anything
// anyway); any other is passed over, as one that cannot be used at all.
bool usable_directory(const char* dir) {
  if (access(dir, R_OK | W_OK | X_OK) != 0) return false;
  struct stat st;
  if (stat(dir, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

void choose_tmpdir_once() {
  const char* candidates[] = {
      std::getenv("TMPDIR"), std::getenv("TMP"), std::getenv("TEMP"), "/tmp", "/var/tmp", "/tmp"};
  const char* chosen = ".";
  for (const char* candidate : candidates) {
    if (candidate != nullptr && usable_directory(candidate)) {
      chosen = candidate;
      break;
    }
  }

  // A "/" is added even when the text already ends in one.
  std::size_t length = std::strlen(chosen);
  char* dir = static_cast<char*>(xmalloc(length + 2));
  std::memcpy(dir, chosen, length);
  dir[length] = '/';
  dir[length + 1] = '\0';
  chosen_tmpdir = dir;
}

// <dir><prefix>XXXXXX<suffix>, newly allocated.
char* temp_name_template(const char* prefix, const char* suffix) {
  const char* base = choose_tmpdir();
  if (prefix == nullptr) prefix = "cc";
  if (suffix == nullptr) suffix = "";
  std::size_t base_len = std::strlen(base);
  std::size_t prefix_len = std::strlen(prefix);
  std::size_t suffix_len = std::strlen(suffix);
  char* name = static_cast<char*>(xmalloc(base_len + prefix_len + 6 + suffix_len + 1));
  char* p = name;
  std::memcpy(p, base, base_len);
  p += base_len;
  std::memcpy(p, prefix, prefix_len);
  p += prefix_len;
  std::memcpy(p, "XXXXXX", 6);
  p += 6;
  std::memcpy(p, suffix, suffix_len + 1);
  return name;
}

// Ends the process with "Cannot <what> <where>: <error text>".
[[noreturn]] void temp_file_fatal(const char* what, const char* where, int error) {
  // What the caller has buffered comes out before the process ends, and
  // before this line, so the two stay in order where both streams meet.
  std::fflush(nullptr);
  std::fprintf(stderr, "Cannot %s %s: %s\n", what, where, std::strerror(error));
  xexit(1);
}

}  // namespace

const char* choose_tmpdir() {
  // Threads that ask at the same time wait for the one that chooses, and
  // all see the finished string.
  pthread_once(&tmpdir_chosen, choose_tmpdir_once);
  return chosen_tmpdir;
}

int create_temp_file(char* name_template, int suffix_length) {
  int fd = mkostemps(name_template, suffix_length, O_CLOEXEC);
  if (fd < 0 || fd > 2) return fd;
  // Standard input, output or error was closed: the file must not take
  // their number, where it would stand for the caller's own stream.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  if (moved < 0) unlink(name_template);
  errno = saved;
  return moved;
}

char* try_make_temp_file(const char* prefix, const char* suffix, int* fd) {
  char* name = temp_name_template(prefix, suffix);
  int made = create_temp_file(name, static_cast<int>(std::strlen(suffix != nullptr ? suffix : "")));
  if (made < 0) {
    int saved = errno;
    std::free(name);
    errno = saved;
    return nullptr;
  }
  if (fd != nullptr) {
    *fd = made;
  } else {
    // Linux frees the number even when close reports an error, and the
    // file exists either way.
    close(made);
  }
  return name;
}

char* make_temp_file_with_prefix(const char* prefix, const char* suffix) {
  char* name = temp_name_template(prefix, suffix);
  int fd = create_temp_file(name, static_cast<int>(std::strlen(suffix != nullptr ? suffix : "")));
  if (fd < 0) temp_file_fatal("create temporary file in", choose_tmpdir(), errno);
  if (close(fd) != 0) temp_file_fatal("close temporary file", name, errno);
  return name;
}

char* make_temp_file(const char* suffix) {
  return make_temp_file_with_prefix(nullptr, suffix);
}

}  // namespace tov
