// Helper child of the process tests. Its arguments are a little script run in
// order, so one program can echo, write, exit, die, sleep or describe itself:
//   cat          copy standard input to standard output
//   out TEXT     write TEXT to standard output
//   err TEXT     write TEXT to standard error
//   exit N       end with exit status N
//   kill N       send itself signal N
//   sleep N      sleep N seconds
//   spin MS      burn MS milliseconds of processor time
//   fds          list its open descriptors, one per line
//   env          print its environment, one entry per line
//   nap MS       sleep MS milliseconds
//   sigmask      print the numbers of its blocked signals, one per line
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" char** environ;

namespace {

void put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(120);
    done += static_cast<std::size_t>(n);
  }
}

void list_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) std::exit(121);
  std::string listing;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    listing += std::to_string(fd) + "\n";
  }
  closedir(dir);
  put(1, listing);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string command = argv[i];
    const char* operand = i + 1 < argc ? argv[i + 1] : "";
    if (command == "cat") {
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
    } else if (command == "exit") {
      std::exit(std::atoi(operand));
    } else if (command == "kill") {
      kill(getpid(), std::atoi(operand));
      ++i;
    } else if (command == "sleep") {
      sleep(static_cast<unsigned>(std::atoi(operand)));
      ++i;
    } else if (command == "spin") {
      const std::clock_t until =
          static_cast<std::clock_t>(std::atol(operand)) * (CLOCKS_PER_SEC / 1000);
      volatile unsigned long sink = 0;
      while (std::clock() < until) sink = sink + 1;
      ++i;
    } else if (command == "fds") {
      list_descriptors();
    } else if (command == "nap") {
      struct timespec pause = {std::atol(operand) / 1000, (std::atol(operand) % 1000) * 1000000};
      while (nanosleep(&pause, &pause) != 0) {
      }
      ++i;
    } else if (command == "sigmask") {
      sigset_t mask;
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      std::string listing;
      for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&mask, sig) == 1) listing += std::to_string(sig) + "\n";
      put(1, listing);
    } else if (command == "env") {
      for (char** entry = environ; *entry != nullptr; ++entry) put(1, std::string(*entry) + "\n");
    } else {
      put(2, "pex_child: unknown command " + command + "\n");
      return 122;
    }
  }
  return 0;
}
