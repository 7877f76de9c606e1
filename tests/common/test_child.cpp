// The one helper child of the tests: a stand-in for a wrapped tool and for
// any program a pipeline starts. It runs a small script of actions, in order,
// taken from its arguments, or, when TOV_TEST_CHILD is set, from that
// variable; then the arguments are left alone (it stands in for a tool whose
// arguments a wrapper chose) and only `log` looks at them.
//
// In TOV_TEST_CHILD the actions are separated by spaces, or, when the value
// begins with a character that is neither a letter nor a digit, by that
// character ("|out|two words|exit|3").
//
//   out TEXT        write TEXT to standard output
//   err TEXT        write TEXT to standard error
//   cat             copy standard input to standard output
//   interleave N    write N bytes to standard output and N to standard
//                   error, in turns of 5,000 bytes; byte i of each stream is
//                   letter (i / 5000) % 26, lower case on the output, upper
//                   case on the error output
//   cwd             print its working directory and "\n"
//   fds             list its open descriptors on standard output, one a line
//   fds-to FILE     the same list, into FILE (taken before FILE is opened)
//   env             print its environment, one entry a line
//   getenv NAME     print "NAME=value", or "NAME unset"
//   sigmask         print the numbers of its blocked signals, one a line
//   log FILE        append its argument vector to FILE: each argument
//                   followed by a NUL, then "\n" (see read_argv_log)
//   pid FILE        write its process id and "\n" to FILE
//   touch FILE      create FILE (a marker that it got that far)
//   sleep SECONDS   sleep; fractions allowed ("0.2")
//   spin MS         burn processor time, in user mode nearly all, until it
//                   has used MS milliseconds
//   close FD        close descriptor FD
//   stop            stop itself with SIGSTOP; goes on once continued
//   raise N         end by signal N, default action, no core dump
//   raise-core N    the same, with a core dump allowed
//   ignore-sigchld  set SIGCHLD to be ignored (kept across exec)
//   ignore N        set signal N to be ignored (kept across exec)
//   setenv NAME VALUE  set NAME to VALUE in its environment (for an exec)
//   exec PROG ARG.. replace itself with PROG and the remaining words
//   exit N          end with exit status N
// Without an `exit` it ends with status 0 after the last action. Status 120
// and above: the child itself failed (a write, a file, an unknown action).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern "C" char** environ;

namespace {

[[noreturn]] void fail(int status, const std::string& why) {
  std::string line = "test_child: " + why + "\n";
  if (write(2, line.data(), line.size()) < 0) _exit(status);
  _exit(status);
}

void put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) fail(120, "write failed");
    done += static_cast<std::size_t>(n);
  }
}

void put_file(const std::string& path, const std::string& text, int flags) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
  if (fd < 0) fail(121, "cannot open " + path);
  put(fd, text);
  if (close(fd) != 0) fail(121, "cannot close " + path);
}

std::string descriptor_list() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) fail(122, "cannot list /proc/self/fd");
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  std::string listing;
  for (int fd : fds) listing += std::to_string(fd) + "\n";
  return listing;
}

[[noreturn]] void end_by_signal(int number, bool core) {
  struct rlimit limit {};
  if (core) limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
  setrlimit(RLIMIT_CORE, &limit);
  signal(number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // Its own pid, always > 0 (the tests' signals go through send_signal in
  // test_util.h; this program does not link GoogleTest).
  kill(getpid(), number);
  for (;;) pause();
}

std::vector<std::string> split_script(const std::string& text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  char separator = ' ';
  std::size_t start = 0;
  if (!std::isalnum(static_cast<unsigned char>(text[0])) && text[0] != ' ') {
    separator = text[0];
    start = 1;
  }
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (separator != ' ' || end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

int run_script(const std::vector<std::string>& words, int argc, char** argv) {
  std::size_t i = 0;
  auto operand = [&](const std::string& action) -> const std::string& {
    if (i + 1 >= words.size()) fail(123, action + " needs an operand");
    return words[++i];
  };
  for (; i < words.size(); ++i) {
    const std::string& action = words[i];
    if (action == "out") {
      put(1, operand(action));
    } else if (action == "err") {
      put(2, operand(action));
    } else if (action == "cat") {
      char buffer[4096];
      ssize_t n;
      while ((n = read(0, buffer, sizeof buffer)) > 0)
        put(1, std::string(buffer, static_cast<std::size_t>(n)));
    } else if (action == "interleave") {
      const std::size_t total = std::strtoul(operand(action).c_str(), nullptr, 10);
      constexpr std::size_t turn = 5000;
      for (std::size_t at = 0; at < total; at += turn) {
        const std::size_t n = total - at < turn ? total - at : turn;
        const char letter = static_cast<char>(at / turn % 26);
        put(1, std::string(n, static_cast<char>('a' + letter)));
        put(2, std::string(n, static_cast<char>('A' + letter)));
      }
    } else if (action == "cwd") {
      char* here = getcwd(nullptr, 0);
      if (here == nullptr) fail(122, "cannot get the working directory");
      put(1, std::string(here) + "\n");
      std::free(here);
    } else if (action == "fds") {
      put(1, descriptor_list());
    } else if (action == "fds-to") {
      const std::string& file = operand(action);
      put_file(file, descriptor_list(), O_TRUNC);
    } else if (action == "env") {
      std::string listing;
      for (char** entry = environ; *entry != nullptr; ++entry)
        listing += std::string(*entry) + "\n";
      put(1, listing);
    } else if (action == "getenv") {
      const std::string& name = operand(action);
      const char* value = std::getenv(name.c_str());
      put(1, value != nullptr ? name + "=" + value + "\n" : name + " unset\n");
    } else if (action == "sigmask") {
      sigset_t mask;
      sigprocmask(SIG_BLOCK, nullptr, &mask);
      std::string listing;
      for (int number = 1; number < NSIG; ++number)
        if (sigismember(&mask, number) == 1) listing += std::to_string(number) + "\n";
      put(1, listing);
    } else if (action == "log") {
      std::string line;
      for (int k = 0; k < argc; ++k) {
        line += argv[k];
        line += '\0';
      }
      put_file(operand(action), line + "\n", O_APPEND);
    } else if (action == "pid") {
      put_file(operand(action), std::to_string(getpid()) + "\n", O_TRUNC);
    } else if (action == "touch") {
      put_file(operand(action), "", O_TRUNC);
    } else if (action == "sleep") {
      double seconds = std::atof(operand(action).c_str());
      timespec left{
          static_cast<time_t>(seconds),
          static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
      while (nanosleep(&left, &left) != 0) {
      }
    } else if (action == "spin") {
      const std::clock_t until =
          static_cast<std::clock_t>(std::atol(operand(action).c_str())) * (CLOCKS_PER_SEC / 1000);
      // The clock is read between long stretches of plain work, so that
      // nearly all the time is spent in user mode.
      volatile unsigned long sink = 0;
      while (std::clock() < until)
        for (int n = 0; n < 100000; ++n) sink = sink + 1;
    } else if (action == "close") {
      close(std::atoi(operand(action).c_str()));
    } else if (action == "stop") {
      raise(SIGSTOP);
    } else if (action == "raise" || action == "raise-core") {
      end_by_signal(std::atoi(operand(action).c_str()), action == "raise-core");
    } else if (action == "ignore-sigchld") {
      signal(SIGCHLD, SIG_IGN);
    } else if (action == "ignore") {
      signal(std::atoi(operand(action).c_str()), SIG_IGN);
    } else if (action == "setenv") {
      const std::string name = operand(action);
      if (setenv(name.c_str(), operand(action).c_str(), 1) != 0) fail(123, "cannot set " + name);
    } else if (action == "exec") {
      if (i + 1 >= words.size()) fail(123, "exec needs a program");
      std::vector<char*> rest;
      for (std::size_t k = i + 1; k < words.size(); ++k)
        rest.push_back(const_cast<char*>(words[k].c_str()));
      rest.push_back(nullptr);
      execv(rest[0], rest.data());
      fail(124, "cannot exec " + words[i + 1]);
    } else if (action == "exit") {
      std::exit(std::atoi(operand(action).c_str()));
    } else {
      fail(125, "unknown action " + action);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* script = std::getenv("TOV_TEST_CHILD"))
    return run_script(split_script(script), argc, argv);
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_script(words, argc, argv);
}
