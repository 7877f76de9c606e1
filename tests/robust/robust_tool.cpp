// A stand-in tool for the robustness tests: it misbehaves with its own
// descriptors and process state as its environment tells it.
//   ROBUST_FD_LOG=path        write the open descriptors, ascending and
//                             space-separated, then "\n", to path (listed
//                             before the log itself is opened)
//   ROBUST_STOP_PID_FILE=path write the process id to path, then stop itself
//                             with SIGSTOP; carries on once continued
//   ROBUST_CLOSE_STDOUT=1     close standard output
//   ROBUST_STDERR=text        write text to standard error
//   ROBUST_EXIT=n             exit with status n (default 0)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_to(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  return close(fd) == 0 && ok;
}

}  // namespace

int main() {
  if (const char* log = std::getenv("ROBUST_FD_LOG")) {
    std::string line;
    for (int fd : open_descriptors()) line += (line.empty() ? "" : " ") + std::to_string(fd);
    if (!write_to(log, line + "\n")) return 120;
  }
  if (const char* pid_file = std::getenv("ROBUST_STOP_PID_FILE")) {
    if (!write_to(pid_file, std::to_string(getpid()) + "\n")) return 121;
    raise(SIGSTOP);
  }
  if (std::getenv("ROBUST_CLOSE_STDOUT") != nullptr) close(1);
  if (const char* text = std::getenv("ROBUST_STDERR")) write_all(2, text);
  const char* code = std::getenv("ROBUST_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
