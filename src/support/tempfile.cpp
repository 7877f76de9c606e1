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

// The working directory's name, newly allocated; null with errno set when
// the system cannot give it (the directory was removed, or the call is
// refused).
char* working_directory() {
  for (std::size_t size = 256;; size *= 2) {
    char* name = static_cast<char*>(xmalloc(size));
    if (getcwd(name, size) != nullptr) {
      if (name[0] == '/') return name;
      // Outside the process's root the system names no absolute path.
      std::free(name);
      errno = ENOENT;
      return nullptr;
    }
    int error = errno;
    std::free(name);
    if (error != ERANGE) {
      errno = error;
      return nullptr;
    }
  }
}

// `directory`, "/" and `name` joined: a new string.
char* join_directory(const char* directory, const char* name) {
  std::size_t directory_length = std::strlen(directory);
  std::size_t name_length = std::strlen(name);
  char* joined = static_cast<char*>(xmalloc(directory_length + 1 + name_length + 1));
  std::memcpy(joined, directory, directory_length);
  std::size_t at = directory_length;
  // The root's name already ends in "/".
  if (at == 0 || joined[at - 1] != '/') joined[at++] = '/';
  std::memcpy(joined + at, name, name_length + 1);
  return joined;
}

// A candidate's absolute name, newly allocated: a relative one is taken
// from the working directory of this moment. Null (errno set) when that
// directory has no name the system will give.
char* absolute_candidate(const char* candidate) {
  if (candidate[0] == '/') return xstrdup(candidate);
  char* here = working_directory();
  if (here == nullptr) return nullptr;
  char* joined = join_directory(here, candidate);
  std::free(here);
  return joined;
}

// Set when no directory could be named at all; the makers then fail with it.
int tmpdir_unnamed_error = 0;

// The chosen directory is absolute: a relative TMPDIR, TMP or TEMP (and the
// last resort, the working directory) is made absolute once, here, so that
// every name made in it still stands for the same file after the process
// has changed directory, and the pipeline deletes its own files at release,
// never those of another directory. A relative candidate whose absolute name
// cannot be had is passed over like an unusable one.
void choose_tmpdir_once() {
  const char* candidates[] = {
      std::getenv("TMPDIR"), std::getenv("TMP"), std::getenv("TEMP"), "/tmp", "/var/tmp", "/tmp"};
  char* chosen = nullptr;
  for (const char* candidate : candidates) {
    if (candidate == nullptr || candidate[0] == '\0') continue;
    char* absolute = absolute_candidate(candidate);
    if (absolute != nullptr && usable_directory(absolute)) {
      chosen = absolute;
      break;
    }
    std::free(absolute);
  }
  if (chosen == nullptr) chosen = working_directory();
  if (chosen == nullptr) {
    // Nothing is usable and the working directory has no name: no file is
    // made under a relative name. The text stays for messages.
    tmpdir_unnamed_error = errno != 0 ? errno : ENOENT;
    chosen_tmpdir = xstrdup("./");
    return;
  }

  // A "/" is added even when the text already ends in one.
  std::size_t length = std::strlen(chosen);
  char* dir = static_cast<char*>(xmalloc(length + 2));
  std::memcpy(dir, chosen, length);
  dir[length] = '/';
  dir[length + 1] = '\0';
  std::free(chosen);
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
  if (tmpdir_unnamed_error != 0) {
    std::free(name);
    errno = tmpdir_unnamed_error;
    return nullptr;
  }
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
  if (tmpdir_unnamed_error != 0)
    temp_file_fatal("create temporary file in", choose_tmpdir(), tmpdir_unnamed_error);
  int fd = create_temp_file(name, static_cast<int>(std::strlen(suffix != nullptr ? suffix : "")));
  if (fd < 0) temp_file_fatal("create temporary file in", choose_tmpdir(), errno);
  if (close(fd) != 0) temp_file_fatal("close temporary file", name, errno);
  return name;
}

char* make_temp_file(const char* suffix) {
  return make_temp_file_with_prefix(nullptr, suffix);
}

}  // namespace tov
