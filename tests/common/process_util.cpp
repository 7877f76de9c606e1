// Processes in the tests.
#include "process_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "fd_util.h"

namespace tov::test {

argv_list::argv_list(std::vector<std::string> words) : words_(std::move(words)) {
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

std::string in_subprocess(const std::function<std::string()>& body) {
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

::testing::AssertionResult no_children_left() {
  int status;
  errno = 0;
  // Any child: the check is that none is left. A wait signals nothing, and
  // reaps only children of this process.
  pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid == -1 && errno == ECHILD) return ::testing::AssertionSuccess();
  if (pid > 0) return ::testing::AssertionFailure() << "reaped a zombie, pid " << pid;
  return ::testing::AssertionFailure() << "a child is still running (waitpid gave " << pid << ")";
}

int reap_all_children() {
  int reaped = 0;
  int status;
  // Every child of this process, whoever started it; no signal is sent.
  while (waitpid(-1, &status, 0) > 0) ++reaped;
  return reaped;
}

void tmpdir_environment::SetUp() {
  dir_ = new scratch_dir;
  setenv("TMPDIR", dir_->path().c_str(), 1);
}

void tmpdir_environment::TearDown() {
  delete dir_;
  dir_ = nullptr;
}

}  // namespace tov::test
