// The POSIX back end of the pipeline: files, pipes, streams, and children
// started with vfork and reaped with waitpid or wait4. POSIX only; nothing
// portable belongs here.
#include "pex/pex_unix.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/xalloc.h"

extern "C" char** environ;

namespace tov {

namespace {

// The only sleep of the back end, between failed vfork attempts.
void pex_unix_sleep(unsigned seconds) {
  sleep(seconds);
}

// Writes one piece of the child's fallback message; false when the write failed.
bool child_write(const char* text) {
  return write(2, text, std::strlen(text)) >= 0;
}

// The child's side of exec_child. It runs on the parent's memory until it
// starts the program or ends, so it makes system calls only: no allocation,
// no stdio, no exit handlers, and it never returns.
[[noreturn]] void pex_unix_child(const char* program_name, int stage_flags, const char* program,
                                 char* const* arguments, char* const* environment, int in_fd,
                                 int out_fd, int err_fd, int close_fd, bool have_report_pipe,
                                 int report_read, int report_write) {
  pex_exec_failure failure{nullptr, 0};

  if (have_report_pipe) close(report_read);

  // Each standard descriptor that changes is replaced, then its source closed.
  const int sources[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3 && failure.failed_call == nullptr; ++target) {
    if (sources[target] == target) continue;
    if (dup2(sources[target], target) < 0) {
      failure = {"dup2", errno};
    } else if (close(sources[target]) < 0) {
      failure = {"close", errno};
    }
  }
  if (failure.failed_call == nullptr && close_fd >= 0 && close(close_fd) < 0)
    failure = {"close", errno};
  if (failure.failed_call == nullptr && (stage_flags & PEX_MERGE_STDERR) != 0 && dup2(1, 2) < 0)
    failure = {"dup2", errno};

  if (failure.failed_call == nullptr) {
    if (environment != nullptr) environ = const_cast<char**>(environment);
    if ((stage_flags & PEX_PATH_SEARCH) != 0) {
      execvp(program, arguments);
      failure = {"execvp", errno};
    } else {
      execv(program, arguments);
      failure = {"execv", errno};
    }
  }

  if (have_report_pipe &&
      write(report_write, &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure))
    _exit(-1);

  // Nobody will read a report: say it on standard error, in separate
  // unbuffered writes, each made even when one before it failed.
  bool write_failed = false;
  write_failed |= !child_write(program_name);
  write_failed |= !child_write(": error trying to exec '");
  write_failed |= !child_write(program);
  write_failed |= !child_write("': ");
  write_failed |= !child_write(failure.failed_call);
  write_failed |= !child_write(": ");
  write_failed |= !child_write(xstrerror(failure.error_number));
  write_failed |= !child_write("\n");
  _exit(write_failed ? -2 : -1);
}

}  // namespace

int pex_unix_open_read(pex_pipeline*, const char* name, int) {
  return open(name, O_RDONLY);
}

int pex_unix_open_write(pex_pipeline*, const char* name, int, int append) {
  return open(name, O_WRONLY | O_CREAT | (append != 0 ? O_APPEND : O_TRUNC), 0666);
}

pid_t pex_unix_exec_child(pex_pipeline* pipeline, int stage_flags, const char* program,
                          char* const* arguments, char* const* environment, int in_fd, int out_fd,
                          int err_fd, int close_fd, const char** error_message, int* error_number) {
  // What the parent reads after vfork returns must not live where the child,
  // running on this stack, may have left its own values.
  volatile bool have_report_pipe = false;
  volatile int report_read = -1;
  volatile int report_write = -1;
  {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      have_report_pipe = true;
      report_read = fds[0];
      report_write = fds[1];
    }
  }
  char** volatile saved_environ = environ;
  const pid_t parent_pid = getpid();

  pid_t pid = -1;
  volatile int vfork_errno = 0;
  volatile unsigned sleep_seconds = 1;
  volatile int attempt = 0;
  while (attempt < 4) {
    pid = vfork();
    if (pid >= 0) break;
    vfork_errno = errno;
    pex_unix_sleep(sleep_seconds);
    sleep_seconds = sleep_seconds * 2;
    attempt = attempt + 1;
  }

  if (pid < 0) {
    if (have_report_pipe) {
      close(report_read);
      close(report_write);
    }
    *error_number = vfork_errno;
    *error_message = "vfork";
    return -1;
  }

  if (pid == 0) {
#ifdef __linux__
    // The death signal is asked for first; a parent that died before that
    // is seen through getppid, and the child ends as the signal would have.
    if ((stage_flags & PEX_DIE_WITH_PARENT) != 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent_pid) kill(getpid(), SIGKILL);
    }
#endif
    pex_unix_child(pipeline->program_name, stage_flags, program, arguments, environment, in_fd,
                   out_fd, err_fd, close_fd, have_report_pipe, report_read, report_write);
  }

  environ = saved_environ;

  pex_exec_failure failure{nullptr, 0};
  if (have_report_pipe) {
    close(report_write);
    // End of file here means the child started its program: exec closed its
    // copy of the write end.
    pex_exec_failure reported;
    if (read(report_read, &reported, sizeof reported) == static_cast<ssize_t>(sizeof reported))
      failure = reported;
    close(report_read);
  }

  if (failure.failed_call != nullptr) {
    // The child has already ended; reap it, since nobody will wait for a
    // child whose start failed.
    int ignored_status;
    while (waitpid(pid, &ignored_status, 0) < 0 && errno == EINTR) {
    }
  } else {
    const int given[3] = {in_fd, out_fd, err_fd};
    for (int standard = 0; standard < 3 && failure.failed_call == nullptr; ++standard) {
      if (given[standard] != standard && close(given[standard]) < 0) failure = {"close", errno};
    }
  }

  if (failure.failed_call != nullptr) {
    *error_message = failure.failed_call;
    *error_number = failure.error_number;
    return -1;
  }
  return pid;
}

int pex_unix_close(pex_pipeline*, int fd) {
  return close(fd);
}

pid_t pex_unix_wait(pex_pipeline*, pid_t pid, int* status, pex_stage_time* times, int done,
                    const char** error_message, int* error_number) {
  // A pid of 0 or below would signal a whole process group or every process.
  if (done != 0 && pid > 0) kill(pid, SIGTERM);

  pid_t result;
  if (times != nullptr) {
    struct rusage usage;
    result = wait4(pid, status, 0, &usage);
    if (result >= 0) {
      times->user_sec = static_cast<std::uint64_t>(usage.ru_utime.tv_sec);
      times->user_usec = static_cast<std::uint64_t>(usage.ru_utime.tv_usec);
      times->system_sec = static_cast<std::uint64_t>(usage.ru_stime.tv_sec);
      times->system_usec = static_cast<std::uint64_t>(usage.ru_stime.tv_usec);
    }
  } else {
    result = waitpid(pid, status, 0);
  }
  if (result < 0) {
    *error_number = errno;
    *error_message = "wait";
    return -1;
  }
  return 0;
}

int pex_unix_pipe(pex_pipeline*, int* fds, int) {
  if (pipe(fds) < 0) return -1;
  // Both ends are close-on-exec, so that a child holds no end it was not
  // given: a stage with an error pipe would otherwise keep the pipe's read
  // end, and every later stage the ends of earlier pipes. A child's own ends
  // reach it through dup2 onto 0, 1 and 2, which clears the flag on the copy.
  // An end that is itself 0, 1 or 2 (its number was free in the caller) is
  // used in place by the child, so it keeps the flag clear.
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2 && fcntl(fds[i], F_SETFD, FD_CLOEXEC) < 0) {
      int saved = errno;
      close(fds[0]);
      close(fds[1]);
      errno = saved;
      return -1;
    }
  }
  return 0;
}

std::FILE* pex_unix_fdopenr(pex_pipeline*, int fd, int) {
  return fdopen(fd, "r");
}

std::FILE* pex_unix_fdopenw(pex_pipeline*, int fd, int) {
  // A child started later must not hold the write end, or the reader would
  // never see end of file.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return nullptr;
  return fdopen(fd, "w");
}

void pex_unix_cleanup(pex_pipeline*) {}

const pex_backend_ops pex_unix_ops = {
    pex_unix_open_read, pex_unix_open_write, pex_unix_exec_child, pex_unix_close,   pex_unix_wait,
    pex_unix_pipe,      pex_unix_fdopenr,    pex_unix_fdopenw,    pex_unix_cleanup,
};

}  // namespace tov
