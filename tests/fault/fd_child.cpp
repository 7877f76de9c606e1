// Helper child of the fault and descriptor tests. Its arguments are a small
// script run in order:
//   fds FILE    write its open descriptors, one per line, into FILE
//   cat         copy standard input to standard output
//   out TEXT    write TEXT to standard output
//   err TEXT    write TEXT to standard error
//   sleep N     sleep N seconds
//   exit N      end with exit status N
// Started as a wrapped tool it cannot choose its arguments, so when
// FD_CHILD_LIST names a file it lists its descriptors there and ends at once.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(120);
    done += static_cast<std::size_t>(n);
  }
}

// The listing is taken before the file is opened, so the file's own
// descriptor is not part of it.
void list_descriptors(const char* file) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) std::_Exit(121);
  std::string listing;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    listing += std::to_string(fd) + "\n";
  }
  closedir(dir);
  int out = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) std::_Exit(122);
  put(out, listing);
  close(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* file = std::getenv("FD_CHILD_LIST")) {
    list_descriptors(file);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const char* operand = i + 1 < argc ? argv[i + 1] : "";
    if (command == "fds") {
      list_descriptors(operand);
      ++i;
    } else if (command == "cat") {
      char buffer[4096];
      ssize_t n;
      while ((n = read(0, buffer, sizeof buffer)) > 0)
        put(1, std::string(buffer, static_cast<std::size_t>(n)));
    } else if (command == "out") {
      put(1, operand);
      ++i;
    } else if (command == "err") {
      put(2, operand);
      ++i;
    } else if (command == "sleep") {
      sleep(static_cast<unsigned>(std::atoi(operand)));
      ++i;
    } else if (command == "exit") {
      return std::atoi(operand);
    } else {
      put(2, "fd_child: unknown command " + command + "\n");
      return 123;
    }
  }
  return 0;
}
