// The POSIX back end of the pipeline: files, pipes, streams, and children
// started with vfork, held by a process descriptor where Linux has one, and
// signalled and reaped through it (else through their pid, with waitpid or
// wait4). It is written for Linux with the GNU C library: besides POSIX it
// uses vfork, pipe2, wait4, prctl, strerrordesc_np, /proc/self/fd and the
// process-descriptor system calls, which cmake/platform.cmake checks at
// configure time (platform.h). Nothing portable belongs here.
#include "pex/pex_unix.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform.h"
#if TOV_HAVE_PIDFD
#include <asm/posix_types.h>
#endif
#if TOV_HAVE_PIDFD || TOV_HAVE_SYS_WAITID
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/path_walk.h"
#include "support/xalloc.h"

extern "C" char** environ;

namespace tov {

namespace {

// The descriptor rule of the back end: every descriptor it makes is
// close-on-exec from its creation and numbered 3 or higher. A caller that has
// closed standard input, output or error would otherwise get a pipe or file
// of the pipeline in that slot, where the pipeline and every child take it
// for the caller's own stream. `fd` is the result of the call that made it;
// a number below 3 is moved up and its old number freed again.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

// What the child tells its parent, in the parent's memory, which the child
// writes while vfork lets it run there (see exec_child). Written and read
// through volatile references: the parent reads what another process wrote
// while this thread was suspended.
struct child_report {
  int ran;                   // set by the child as its first step
  pex_exec_failure failure;  // failed_call null: nothing failed
};

// Everything the child needs, gathered before vfork: the child reads it and
// writes nothing of the parent's but errno, the report and the path slot of
// the shell's argument vector.
struct child_plan {
  const char* program_name;
  int stage_flags;
  const char* program;
  char* const* arguments;
  char* const* environment;  // never null: the caller's environ when none was given
  const char* directory;     // null: the caller's working directory
  int in_fd, out_fd, err_fd, close_fd;
  int report_read, report_write;  // the report pipe; -1 when there is none
  const sigset_t* caller_mask;
  pid_t parent;    // only with PEX_DIE_WITH_PARENT
  pid_t group;     // with PEX_PROCESS_GROUP: the group to join (0: a new one); else -1
  int process_fd;  // set by the parent after vfork; -1: none
  // Only with PEX_PATH_SEARCH: the shell's argument vector for a program file
  // of no known format, made by the parent ("/bin/sh", a slot the child sets
  // to the file's path, the arguments after the first, null), so that
  // nothing that grows with the arguments is made on the calling thread's
  // stack, which the child shares, nor allocated by the child.
  char** shell_arguments;
  volatile child_report* report;
  const char* start_failure;  // set by start_child when it fails: the call's name
};

// --- the child: only async-signal-safe calls from here to the exec ---

std::size_t text_length(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Writes all of one piece of the fallback message, going on after an
// interruption or a short write; false when a write failed.
bool child_write(const char* text) {
  std::size_t left = text_length(text);
  while (left > 0) {
    ssize_t n = write(2, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The text of an error number without locale, lock or allocation.
const char* child_error_text(int error, char (&buffer)[32]) {
  if (const char* text = strerrordesc_np(error)) return text;
  static constexpr char head[] = "undocumented error #";
  char digits[12];
  int count = 0;
  unsigned magnitude = error < 0 ? 0u - static_cast<unsigned>(error) : static_cast<unsigned>(error);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char* out = buffer;
  for (const char* h = head; *h != '\0'; ++h) *out++ = *h;
  if (error < 0) *out++ = '-';
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
  return buffer;
}

// execve of `path`; with PEX_PATH_SEARCH, a file without a known format is a
// shell script, run by /bin/sh as execvp does. Returns only on failure, with
// errno set.
void exec_file(const child_plan& plan, const char* path) {
  execve(path, plan.arguments, plan.environment);
  if (errno != ENOEXEC || plan.shell_arguments == nullptr) return;
  plan.shell_arguments[1] = const_cast<char*>(path);
  execve("/bin/sh", plan.shell_arguments, plan.environment);
  errno = ENOEXEC;
}

// Starts `program` along the PATH of the environment the program receives,
// as execvp does, but with execve alone: no allocation and no change of the
// shared environ. Returns only on failure, with errno set.
void exec_along_path(const child_plan& plan) {
  const char* program = plan.program;
  if (*program == '\0') {
    errno = ENOENT;
    return;
  }
  for (const char* c = program; *c != '\0'; ++c) {
    if (*c == '/') {
      exec_file(plan, program);
      return;
    }
  }

  const char* search = "/bin:/usr/bin";  // what execvp searches without PATH
  for (char* const* entry = plan.environment; *entry != nullptr; ++entry) {
    const char* e = *entry;
    if (e[0] == 'P' && e[1] == 'A' && e[2] == 'T' && e[3] == 'H' && e[4] == '=') {
      search = e + 5;
      break;
    }
  }
  char buffer[PATH_MAX];
  bool denied = false;
  path_walk walk(search);
  for (path_entry entry; walk.next(&entry);) {
    // An empty entry is the current directory.
    if (path_join(entry, program, buffer, sizeof buffer) == 0) {
      errno = ENAMETOOLONG;
      continue;
    }
    exec_file(plan, buffer);
    switch (errno) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
      case ENAMETOOLONG:
        break;
      default:
        return;
    }
  }
  if (denied) errno = EACCES;
}

// The steps of the child. Each returns the failure of the first call that
// failed, with its name and errno, or no failure.
pex_exec_failure failed(const char* call) {
  return {call, errno};
}

// A handler of the caller's would run here on the parent's memory: every
// caught signal goes back to its default action before the mask is lifted.
// Ignored signals stay ignored, as across any exec. The action's mask is
// left as it was read: it has no effect on a default action, and clearing
// it would be one more C library call in the child. A signal that cannot
// be asked for (one the C library keeps for itself) has no handler of the
// caller's to reset.
pex_exec_failure reset_caught_signals() {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    if (sigaction(sig, &action, nullptr) != 0) return failed("sigaction");
  }
  return {nullptr, 0};
}

// Each standard descriptor that changes is replaced, then its source
// closed. A source is its own target (left alone) or numbered 3 or higher
// (see above_standard), so no replacement overwrites a source still to come.
pex_exec_failure redirect_standard_streams(const child_plan& plan) {
  const int sources[3] = {plan.in_fd, plan.out_fd, plan.err_fd};
  for (int target = 0; target < 3; ++target) {
    if (sources[target] == target) continue;
    if (dup2(sources[target], target) < 0) return failed("dup2");
    if (close(sources[target]) < 0) return failed("close");
  }
  if (plan.close_fd >= 0 && close(plan.close_fd) < 0) return failed("close");
  if ((plan.stage_flags & PEX_MERGE_STDERR) != 0 && dup2(1, 2) < 0) return failed("dup2");
  return {nullptr, 0};
}

// The place the program starts in: its directory, its process group, and
// its tie to the parent.
pex_exec_failure enter_place(const child_plan& plan) {
  // The stage's files were opened by the parent, from the caller's own
  // directory; the program, a relative PATH entry and the program's own
  // relative names are taken from this one.
  if (plan.directory != nullptr && chdir(plan.directory) < 0) return failed("chdir");
  // Before the program starts, so that a signal to the group reaches it from
  // its first instruction on.
  if (plan.group >= 0 && setpgid(0, plan.group) < 0) return failed("setpgid");
  // The child dies with the thread that started it; a parent that is gone
  // already (the child was handed to another) is treated the same way.
  if ((plan.stage_flags & PEX_DIE_WITH_PARENT) != 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return failed("prctl");
    if (getppid() != plan.parent && kill(getpid(), SIGKILL) != 0) return failed("kill");
  }
  return {nullptr, 0};
}

// The program starts with the caller's own mask, as with posix_spawn.
// Returns only on failure.
pex_exec_failure exec_program(const child_plan& plan) {
  const int masked = pthread_sigmask(SIG_SETMASK, plan.caller_mask, nullptr);
  if (masked != 0) return {"pthread_sigmask", masked};
  if ((plan.stage_flags & PEX_PATH_SEARCH) != 0) {
    exec_along_path(plan);
    return failed("execvp");
  }
  execve(plan.program, plan.arguments, plan.environment);
  return failed("execv");
}

// The failure goes into the parent's memory, and into the report pipe when
// there is one (the parent reads one or the other). Where the pipe cannot
// take it, the child says it on standard error, in separate unbuffered
// writes, each made even when one before it failed.
[[noreturn]] void report_failure(const child_plan& plan, pex_exec_failure failure) {
  plan.report->failure.failed_call = failure.failed_call;
  plan.report->failure.error_number = failure.error_number;
  if (plan.report_write < 0) _exit(-1);
  ssize_t n;
  do {
    n = write(plan.report_write, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) _exit(-1);

  char number_text[32];
  bool write_failed = false;
  write_failed |= !child_write(plan.program_name);
  write_failed |= !child_write(": error trying to exec '");
  write_failed |= !child_write(plan.program);
  write_failed |= !child_write("': ");
  write_failed |= !child_write(failure.failed_call);
  write_failed |= !child_write(": ");
  write_failed |= !child_write(child_error_text(failure.error_number, number_text));
  write_failed |= !child_write("\n");
  _exit(write_failed ? -2 : -1);
}

// The child's side of exec_child. It runs on the parent's memory until it
// starts the program or ends (where vfork is a real one), with every signal
// blocked until the caller's mask goes back just before the exec, so it
// makes system calls and plain reads and writes of memory only
// (strerrordesc_np is a table lookup): no allocation, no lock, no stdio, no
// exit handlers, and it never returns.
[[noreturn]] void pex_unix_child(const child_plan& plan) {
  plan.report->ran = 1;
  pex_exec_failure failure = reset_caught_signals();
  if (failure.failed_call == nullptr) failure = redirect_standard_streams(plan);
  if (failure.failed_call == nullptr) failure = enter_place(plan);
  if (failure.failed_call == nullptr) failure = exec_program(plan);
  report_failure(plan, failure);
}

// --- process descriptors (Linux 5.3 and later) ---

// On Linux, the process-descriptor calls and waitid go through the C
// library's one system-call entry rather than its named functions: a
// wrapper then binds one C library function for all of them at run time and
// needs no symbol version newer than its other calls (pidfd_open's is 2.36),
// so it also starts on a C library older than that; whether there are
// process descriptors is then the kernel's answer alone.

// waitid; on Linux also fills `usage` (a struct rusage in the kernel's own
// layout, or null), as the system call does and the C library's waitid
// does not.
int wait_id(idtype_t type, id_t id, siginfo_t* info, int options, void* usage) {
#if TOV_HAVE_SYS_WAITID
  return static_cast<int>(syscall(SYS_waitid, type, id, info, options, usage));
#else
  (void)usage;
  return waitid(type, id, info, options);
#endif
}

#if TOV_HAVE_PIDFD
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// Set once the kernel has said it has no process descriptors; every stage
// started after that is held by its pid alone.
std::atomic<bool> no_process_fds{false};

int sys_pidfd_open(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
}

int sys_pidfd_send_signal(int process_fd, int signal_number) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, process_fd, signal_number, nullptr, 0u));
}
#endif

// A descriptor on the child `pid`, taken in the parent right after vfork
// while every signal is still blocked for this thread, so that no SIGCHLD
// handler can reap the child here first. (Another thread that reaps any child
// could reap one that has already ended; pidfd_open then fails and the stage
// is held by its pid.) -1 where the system has none (or none could be made:
// the stage is then held by its pid, as on other systems).
int open_process_fd(pid_t pid) {
#if TOV_HAVE_PIDFD
  if (no_process_fds.load(std::memory_order_relaxed)) return -1;
  int fd = sys_pidfd_open(pid);
  if (fd < 0) {
    if (errno == ENOSYS) no_process_fds.store(true, std::memory_order_relaxed);
    return -1;
  }
  // Close-on-exec from its creation, as every process descriptor is.
  return above_standard(fd);
#else
  (void)pid;
  return -1;
#endif
}

// vfork is called here, in the frame that goes on to the child's function:
// a child that returned from a helper would unwind a frame its parent still
// needs. Every signal is blocked for the caller's thread meanwhile, so that
// no handler runs in the child before it has reset them. -1 with errno set
// and the failed call's name in plan.start_failure when no child was made.
// The caller's mask is back on return, also after a failure.
pid_t start_child(child_plan& plan) {
  sigset_t all;
  sigfillset(&all);
  sigset_t caller_mask;
  int masked = pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
  if (masked != 0) {
    plan.start_failure = "pthread_sigmask";
    errno = masked;
    return -1;
  }
  plan.caller_mask = &caller_mask;
  pid_t pid = vfork();
  if (pid == 0) pex_unix_child(plan);
  int saved = errno;
  if (pid > 0) plan.process_fd = open_process_fd(pid);
  if (pid < 0) plan.start_failure = "vfork";
  // A mask that cannot be put back (a system that refuses the call) fails
  // the start, also when a child was made: exec_child then ends it.
  masked = pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  if (masked != 0) {
    plan.start_failure = "pthread_sigmask";
    saved = masked;
  }
  plan.caller_mask = nullptr;
  errno = saved;
  return pid;
}

// The shell's argument vector for exec_file, less the script's path: in
// `small` (`capacity` entries, on the parent's frame) when it fits, else in
// a new block on the heap.
char** shell_arguments_for(char* const* arguments, char** small, std::size_t capacity) {
  std::size_t count = 0;
  while (arguments[count] != nullptr) ++count;
  char** shell =
      count + 3 <= capacity ? small : static_cast<char**>(xmalloc(sizeof(char*) * (count + 3)));
  shell[0] = const_cast<char*>("/bin/sh");
  shell[1] = nullptr;
  std::size_t n = 2;
  for (std::size_t i = 1; i < count; ++i) shell[n++] = arguments[i];
  shell[n] = nullptr;
  return shell;
}

// The status word that waitpid would have stored for what waitid reported
// (unused where there are no process descriptors).
[[maybe_unused]] int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:  // CLD_KILLED: only ended children are asked for
      return info.si_status & 0x7f;
  }
}

void store_times(pex_stage_time* times, long long user_sec, long long user_usec,
                 long long system_sec, long long system_usec) {
  times->user_sec = static_cast<std::uint64_t>(user_sec);
  times->user_usec = static_cast<std::uint64_t>(user_usec);
  times->system_sec = static_cast<std::uint64_t>(system_sec);
  times->system_usec = static_cast<std::uint64_t>(system_usec);
}

// Reaps the ended or ending child `pid`, blocking until it has ended: 0, or
// -1 with errno set (ECHILD when someone else has reaped it). Through its
// process descriptor where there is one, so that a reused pid is never
// reaped in its place.
int reap(pid_t pid, int process_fd, int* status, pex_stage_time* times) {
#if TOV_HAVE_PIDFD
  if (process_fd >= 0) {
    // The resource usage, for times, is the kernel's record, in the
    // kernel's own long.
    struct {
      struct {
        __kernel_long_t tv_sec, tv_usec;
      } ru_utime, ru_stime;
      __kernel_long_t rest[14];
    } usage;
    siginfo_t info;
    long result;
    do {
      std::memset(&info, 0, sizeof info);
      result = wait_id(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_fd), &info,
                       WEXITED, times != nullptr ? &usage : nullptr);
    } while (result < 0 && errno == EINTR);
    if (result == 0) {
      *status = wait_status_of(info);
      if (times != nullptr)
        store_times(times, usage.ru_utime.tv_sec, usage.ru_utime.tv_usec, usage.ru_stime.tv_sec,
                    usage.ru_stime.tv_usec);
      return 0;
    }
    // Someone else reaped it: its pid may name another process now. Any
    // other failure (Linux 5.3 made process descriptors but cannot wait on
    // them; a system that refuses the call) leaves the stage to be waited
    // for by its pid, which names it while it is unreaped.
    if (errno == ECHILD) return -1;
  }
#else
  (void)process_fd;
#endif
  pid_t result;
  if (times != nullptr) {
    struct rusage usage;
    do {
      result = wait4(pid, status, 0, &usage);
    } while (result < 0 && errno == EINTR);
    if (result >= 0)
      store_times(times, usage.ru_utime.tv_sec, usage.ru_utime.tv_usec, usage.ru_stime.tv_sec,
                  usage.ru_stime.tv_usec);
  } else {
    do {
      result = waitpid(pid, status, 0);
    } while (result < 0 && errno == EINTR);
  }
  return result < 0 ? -1 : 0;
}

// Whether the process behind `process_fd` has ended: 1 yes, 0 not yet, -1
// with errno set when it cannot be asked (a system that refuses poll).
int process_fd_ready(int process_fd, int timeout_ms) {
  struct pollfd entry {
    process_fd, POLLIN, 0
  };
  int ready;
  do {
    ready = poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR && timeout_ms == 0);
  return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}

// Whether the child `pid` has ended, without reaping it: 1 yes, 0 not yet,
// -1 with errno set (ECHILD: not a child of ours, or reaped already).
// Through its process descriptor where there is one and it can be asked;
// else the system is asked about the pid.
int has_ended(pid_t pid, int process_fd) {
  if (process_fd >= 0) {
    int ended = process_fd_ready(process_fd, 0);
    if (ended >= 0) return ended;
  }
  if (pid <= 0) {
    errno = ECHILD;
    return -1;
  }
  siginfo_t info;
  info.si_pid = 0;
  if (wait_id(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT, nullptr) != 0)
    return -1;
  return info.si_pid != 0 ? 1 : 0;
}

// Waits at most `timeout_ms` for the child to end: 1 when it has, 0 when the
// time ran out, -1 with errno set and the failed call's name in *call.
// Through poll on the process descriptor where there is one; else by asking
// again after short, growing sleeps. Without a clock it does not wait at all
// (a limit of 0 needs none).
int await_end(pid_t pid, int process_fd, int timeout_ms, const char** call) {
  long long deadline = 0;
  if (timeout_ms > 0) {
    if (pex_monotonic_ms(&deadline, pex_clock_rounding::up) != 0) {
      *call = "clock_gettime";
      return -1;
    }
    deadline += timeout_ms;
  }
  *call = "wait";
  long pause_us = 500;
  for (;;) {
    long long left = 0;
    if (timeout_ms > 0) {
      long long now;
      if (pex_monotonic_ms(&now, pex_clock_rounding::down) != 0) {
        *call = "clock_gettime";
        return -1;
      }
      left = deadline - now;
    }
    if (process_fd >= 0) {
      int ended = process_fd_ready(process_fd, left > 0 ? static_cast<int>(left) : 0);
      if (ended >= 0) return ended;
      // Interrupted: the time left is taken again. Refused: asked by pid.
      if (errno != EINTR) process_fd = -1;
      continue;
    }
    int ended = has_ended(pid, -1);
    if (ended != 0) return ended;
    if (left <= 0) return 0;
    long sleep_us = pause_us < left * 1000 ? pause_us : static_cast<long>(left * 1000);
    struct timespec pause {
      0, sleep_us * 1000
    };
    if (nanosleep(&pause, nullptr) != 0 && errno != EINTR) {
      *call = "nanosleep";
      return -1;
    }
    if (pause_us < 20000) pause_us *= 2;
  }
}

// --- how a child's failure to start reaches its parent ---

// vfork lets the child run on the parent's memory, with the calling thread
// suspended until the child has started its program or ended: by the time
// vfork returns, a failure of the child is in the parent's memory (the
// child's report), and the start needs no descriptor to learn it. Where
// vfork copies the memory instead (a system, or a tool that runs the
// program, such as a thread sanitizer or valgrind, that makes it a fork),
// the parent goes on at once; the child then reports through a close-on-exec
// pipe, which the parent reads until the child writes its failure or the
// exec closes the write end. Which of the two holds is learnt at the
// process's first start: it makes the pipe, but reads it only when the
// child's first step did not reach the parent's memory.
std::atomic<pex_unix_report_path> report_path{pex_unix_report_path::unknown};

// The name a start fails with when the report pipe cannot be read: whether
// the child started its program is then unknown, so it is ended.
constexpr const char* report_unread = "read";

// A failed close still releases the descriptor, and nothing was written
// through these that could be lost: the results are of no use.
void close_report_pipe(child_plan& plan) {
  if (plan.report_read >= 0) (void)close(plan.report_read);
  if (plan.report_write >= 0) (void)close(plan.report_write);
  plan.report_read = plan.report_write = -1;
}

// The report pipe, when this start needs one: both ends close-on-exec and
// above the standard range. Null, or the name of the call that failed (with
// errno set).
const char* open_report_pipe(child_plan& plan) {
  if (report_path.load(std::memory_order_relaxed) == pex_unix_report_path::shared_memory)
    return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe2";
  plan.report_read = above_standard(fds[0]);
  const int read_errno = errno;
  plan.report_write = above_standard(fds[1]);
  if (plan.report_read >= 0 && plan.report_write >= 0) return nullptr;
  const int error = plan.report_read < 0 ? read_errno : errno;
  close_report_pipe(plan);
  errno = error;
  return "fcntl";
}

// Reads the child's failure from the report pipe: none at end of file (the
// exec closed the child's write end).
pex_exec_failure read_report_pipe(child_plan& plan) {
  (void)close(plan.report_write);
  plan.report_write = -1;
  pex_exec_failure reported{nullptr, 0};
  ssize_t n;
  do {
    n = read(plan.report_read, &reported, sizeof reported);
  } while (n < 0 && errno == EINTR);
  pex_exec_failure result{nullptr, 0};
  if (n < 0) {
    result = {report_unread, errno};
  } else if (n == static_cast<ssize_t>(sizeof reported)) {
    result = reported;
  } else if (n > 0) {
    // Only a child that failed writes; its record came in part.
    result = {report_unread, EPROTO};
  }
  close_report_pipe(plan);
  return result;
}

// What became of a child that vfork made: its failure, or none when it
// started its program. A child that a signal killed before its first step
// counts as started: its wait status says so.
pex_exec_failure collect_report(child_plan& plan) {
  const pex_unix_report_path path = report_path.load(std::memory_order_relaxed);
  if (path != pex_unix_report_path::pipe && plan.report->ran != 0) {
    if (path == pex_unix_report_path::unknown)
      report_path.store(pex_unix_report_path::shared_memory, std::memory_order_relaxed);
    close_report_pipe(plan);
    return {plan.report->failure.failed_call, plan.report->failure.error_number};
  }
  if (plan.report_read < 0) return {nullptr, 0};
  if (path == pex_unix_report_path::unknown)
    report_path.store(pex_unix_report_path::pipe, std::memory_order_relaxed);
  return read_report_pipe(plan);
}

// Ends and reaps a child whose start failed, since nobody will wait for it,
// and closes its process descriptor. A child that may have started its
// program is killed first; its pid names it, since it is unreaped. A reap
// fails only when someone else has reaped the child: nothing is left then.
void discard_child(child_plan& plan, pid_t pid, bool may_run) {
  if (may_run && kill(pid, SIGKILL) != 0 && plan.process_fd >= 0) {
#if TOV_HAVE_PIDFD
    (void)sys_pidfd_send_signal(plan.process_fd, SIGKILL);
#endif
  }
  int ignored_status;
  (void)reap(pid, plan.process_fd, &ignored_status, nullptr);
  if (plan.process_fd >= 0) (void)close(plan.process_fd);
  plan.process_fd = -1;
}

// Sleeps the whole time, going on after an interruption.
void sleep_fully(unsigned seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}

// Makes the child, in up to four attempts while vfork fails, with a sleep of
// 1, 2 and then 4 seconds between them; none after the last.
pid_t start_with_retries(child_plan& plan) {
  pid_t pid = -1;
  for (unsigned attempt = 0, pause = 1; attempt < 4; ++attempt, pause *= 2) {
    if (attempt > 0) sleep_fully(pause / 2);
    plan.start_failure = nullptr;
    pid = start_child(plan);
    if (pid >= 0 || std::strcmp(plan.start_failure, "vfork") != 0) break;
  }
  return pid;
}

// The outcome of a start: the child's failure, or one of the start's own
// (`start_errno` is errno after the start), or none when the program runs.
// A child whose start failed is gone when this returns.
pex_exec_failure settle_start(child_plan& plan, pid_t pid, int start_errno) {
  if (pid < 0 || plan.start_failure != nullptr) {
    close_report_pipe(plan);
    if (pid > 0) discard_child(plan, pid, true);
    return {plan.start_failure, start_errno};
  }
  pex_exec_failure failure = collect_report(plan);
  if (failure.failed_call != nullptr)
    discard_child(plan, pid, failure.failed_call == report_unread);
  return failure;
}

}  // namespace

int pex_unix_reopen_read(pex_pipeline*, int fd, const char* name, int) {
  // The kernel's link to the open file reaches its inode, whatever its name
  // now stands for: a second open file, with an offset of its own.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int reader = open(link, O_RDONLY | O_CLOEXEC);
  if (reader >= 0 || errno != ENOENT) return above_standard(reader);

  // Without /proc the name is opened again, and the file taken only if it
  // is the one open on `fd`.
  reader = open(name, O_RDONLY | O_CLOEXEC);
  if (reader < 0) return -1;
  struct stat written, opened;
  if (fstat(fd, &written) != 0 || fstat(reader, &opened) != 0 || written.st_dev != opened.st_dev ||
      written.st_ino != opened.st_ino) {
    close(reader);
    // Another file was put in its place.
    errno = ESTALE;
    return -1;
  }
  return above_standard(reader);
}

int pex_unix_open_read(pex_pipeline*, const char* name, int) {
  return above_standard(open(name != nullptr ? name : "/dev/null", O_RDONLY | O_CLOEXEC));
}

int pex_unix_open_write(pex_pipeline*, const char* name, int, int append) {
  if (name == nullptr) return above_standard(open("/dev/null", O_WRONLY | O_CLOEXEC));
  return above_standard(
      open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (append != 0 ? O_APPEND : O_TRUNC), 0666));
}

pex_unix_report_path pex_unix_get_report_path() {
  return report_path.load(std::memory_order_relaxed);
}

void pex_unix_set_report_path(pex_unix_report_path path) {
  report_path.store(path, std::memory_order_relaxed);
}

pid_t pex_unix_exec_child(pex_pipeline* pipeline, int stage_flags, const char* program,
                          char* const* arguments, char* const* environment, const char* directory,
                          int in_fd, int out_fd, int err_fd, int close_fd, int* process_fd,
                          const char** error_message, int* error_number) {
  *process_fd = -1;
  child_report report{0, {nullptr, 0}};
  child_plan plan{pipeline->program_name,
                  stage_flags,
                  program,
                  arguments,
                  environment != nullptr ? environment : environ,
                  directory != nullptr && *directory != '\0' ? directory : nullptr,
                  in_fd,
                  out_fd,
                  err_fd,
                  close_fd,
                  -1,
                  -1,
                  nullptr,
                  (stage_flags & PEX_DIE_WITH_PARENT) != 0 ? getpid() : 0,
                  (pipeline->flags & PEX_PROCESS_GROUP) != 0 ? pipeline->process_group : -1,
                  -1,
                  nullptr,
                  &report,
                  nullptr};
  char* shell_small[64];
  if ((stage_flags & PEX_PATH_SEARCH) != 0)
    plan.shell_arguments = shell_arguments_for(arguments, shell_small, 64);

  pid_t pid = -1;
  plan.start_failure = open_report_pipe(plan);
  if (plan.start_failure == nullptr) pid = start_with_retries(plan);
  const int start_errno = errno;
  // The child has started its program or ended by now, or it runs on a copy
  // of this memory.
  if (plan.shell_arguments != shell_small) std::free(plan.shell_arguments);
  plan.shell_arguments = nullptr;

  const pex_exec_failure failure = settle_start(plan, pid, start_errno);
  if (failure.failed_call != nullptr) {
    // The caller still owns in_fd, out_fd and err_fd.
    *error_message = failure.failed_call;
    *error_number = failure.error_number;
    return -1;
  }

  // The program runs: the stage is started whatever these closes return.
  // A failed close still releases the number, so none is tried twice.
  const int given[3] = {in_fd, out_fd, err_fd};
  for (int standard = 0; standard < 3; ++standard)
    if (given[standard] != standard) (void)close(given[standard]);
  *process_fd = plan.process_fd;
  return pid;
}

int pex_unix_close(pex_pipeline*, int fd) {
  return close(fd);
}

int pex_unix_wait(pex_pipeline*, pid_t pid, int process_fd, int* status, pex_stage_time* times,
                  int timeout_ms, const char** error_message, int* error_number) {
  if (timeout_ms >= 0) {
    const char* call = "wait";
    int ended = await_end(pid, process_fd, timeout_ms, &call);
    if (ended == 0) return 0;
    if (ended < 0) {
      *error_number = errno;
      *error_message = call;
      return -1;
    }
  }
  if (reap(pid, process_fd, status, times) < 0) {
    *error_number = errno;
    *error_message = "wait";
    return -1;
  }
  return 1;
}

int pex_unix_signal(pex_pipeline*, pid_t pid, int process_fd, int signal_number) {
  // Only a child of ours that still runs is signalled: a pid that someone
  // else has reaped may already name another process. Its process
  // descriptor always names the stage itself; without one, the system is
  // asked whether the pid is still a running child of ours. A pid of 0 or
  // below would signal a whole process group or every process.
  int ended = has_ended(pid, process_fd);
  if (ended != 0) return ended > 0 || errno == ECHILD ? 0 : -1;
#if TOV_HAVE_PIDFD
  if (process_fd >= 0) {
    if (sys_pidfd_send_signal(process_fd, signal_number) == 0) return 1;
    if (errno == ESRCH) return 0;
    // A system that refuses the call (ENOSYS, or EPERM from a filter): the
    // stage still runs, so it is unreaped and its pid names it. A signal
    // the stage may not receive fails by pid as well.
  }
#endif
  if (kill(pid, signal_number) == 0) return 1;
  return errno == ESRCH ? 0 : -1;
}

int pex_unix_signal_group(pex_pipeline*, pid_t group, int signal_number) {
  // A group id of 1 or below would reach every process, or the caller's own
  // group.
  if (group <= 1) {
    errno = EINVAL;
    return -1;
  }
  if (kill(-group, signal_number) == 0) return 1;
  return errno == ESRCH ? 0 : -1;
}

int pex_unix_pipe(pex_pipeline*, int* fds, int) {
  // Both ends are close-on-exec from their creation, so that no child
  // started meanwhile by another thread, nor any later stage, holds an end it
  // was not given; a child's own ends reach it through dup2 onto 0, 1 and 2,
  // which clears the flag on the copy.
  int made[2];
  if (pipe2(made, O_CLOEXEC) < 0) return -1;
  made[0] = above_standard(made[0]);
  made[1] = above_standard(made[1]);
  if (made[0] < 0 || made[1] < 0) {
    int saved = errno;
    if (made[0] >= 0) close(made[0]);
    if (made[1] >= 0) close(made[1]);
    errno = saved;
    return -1;
  }
  fds[0] = made[0];
  fds[1] = made[1];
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
    .reopen_read = pex_unix_reopen_read,
    .open_write = pex_unix_open_write,
    .exec_child = pex_unix_exec_child,
    .close = pex_unix_close,
    .wait = pex_unix_wait,
    .signal = pex_unix_signal,
    .pipe = pex_unix_pipe,
    .fdopenr = pex_unix_fdopenr,
    .fdopenw = pex_unix_fdopenw,
    .cleanup = pex_unix_cleanup,
    .open_read = pex_unix_open_read,
    .signal_group = pex_unix_signal_group,
    .stop_signal = SIGTERM,
    .continue_signal = SIGCONT,
    .kill_signal = SIGKILL,
};

const pex_backend_ops* pex_system_ops() {
  return &pex_unix_ops;
}

}  // namespace tov
