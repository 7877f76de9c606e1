// Descriptors in the tests.
#include "fd_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace tov::test {

// Lists the names under /proc/self/fd, one for each open descriptor. Reading that directory needs
// a descriptor too, which shows up in the listing and is filtered out through dirfd. The set is
// empty when the directory cannot be opened.
std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* entry = readdir(dir)) {
    // Passes over "." and "..": atoi would turn them into 0 and report standard input as open.
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

int count_open_fds() {
  return static_cast<int>(open_fds().size());
}

std::set<int> inheritable_fds() {
  std::set<int> fds;
  for (int fd : open_fds()) {
    int flags = fcntl(fd, F_GETFD);
    // Negative flags mean that the number was closed after the listing was taken, so it is left
    // out.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

bool fd_is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// Empty lines are skipped and the last line may lack its newline: "3\n\n5" gives {3, 5}, and "3x"
// gives {-1}.
std::set<int> parse_fd_listing(const std::string& text) {
  std::set<int> fds;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      const std::string line = text.substr(at, end - at);
      char* rest = nullptr;
      long fd = std::strtol(line.c_str(), &rest, 10);
      // A line that is not a number shows as -1, so that it cannot pass.
      fds.insert(rest != line.c_str() && *rest == '\0' ? static_cast<int>(fd) : -1);
    }
    at = end + 1;
  }
  return fds;
}

std::set<int> read_fd_listing(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // No descriptor is ever -1, so a file that cannot be opened differs from an empty listing.
  if (fd < 0) return {-1};
  return parse_fd_listing(drain_fd(fd));
}

std::string describe_fds(const std::set<int>& fds) {
  std::string text = "{";
  for (int fd : fds) text += " " + std::to_string(fd);
  return text + " }";
}

pipe_ends make_pipe() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

// Both read on through an interruption by a signal (the tests run under an
// interval timer too, see interruption_environment).
std::string drain_fd(int fd) {
  std::string content;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

std::string drain_stream(std::FILE* stream) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stream);
    content.append(buffer, n);
    if (n > 0) continue;
    // End of file leaves the error flag clear and ends the loop. An interrupted read sets the
    // flag, which stays set until clearerr, so it is cleared before the next attempt.
    if (std::ferror(stream) == 0 || errno != EINTR) break;
    std::clearerr(stream);
  }
  return content;
}

}  // namespace tov::test
