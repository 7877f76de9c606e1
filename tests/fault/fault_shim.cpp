// The __wrap_ side of the link-time fault injection: each wrapper asks the
// armed rule of its kind whether to fail, and otherwise calls the real one.
#include "fault_shim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>

extern "C" {
int __real_pipe2(int* fds, int flags);
int __real_pipe(int* fds);
int __real_dup2(int from, int to);
int __real_close(int fd);
int __real_execve(const char* path, char* const* argv, char* const* envp);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_open(const char* path, int flags, ...);
pid_t __real_waitpid(pid_t pid, int* status, int options);
pid_t __real_wait4(pid_t pid, int* status, int options, struct rusage* usage);
int __real_kill(pid_t pid, int signal_number);
long __real_syscall(long number, ...);
int __real_clock_gettime(clockid_t clock, struct timespec* now);
}

namespace fault {
namespace {

constexpr int max_records = 32;

struct armed_rule {
  bool armed;
  rule how;
  int matched;
};

// Shared with a vfork child, which runs on this very memory.
struct shared_state {
  pid_t parent;
  armed_rule rules[call_count];
  int calls[call_count][2];  // [kind][0 parent, 1 child]
  int failures[call_count];
  unsigned sleeps[max_records];
  int sleep_count;
  pid_t kill_pids[max_records];
  int kill_signals[max_records];
  int kill_count;
  bool vfork_unblocked;  // some vfork ran with a signal deliverable
  bool process_fds_allowed;
  bool pidfd_open_unblocked;  // some pidfd_open ran with a signal deliverable
  pid_t pidfd_open_parent;    // the process that made the last pidfd_open
};

shared_state state;

side current_side() {
  return state.parent == 0 || getpid() == state.parent ? side::parent : side::child;
}

struct verdict {
  bool fail;
  int error;
  int short_by;
};

int raise_in_caller(int signal_number);

int error_of(const rule& how, int failure_index) {
  int error = 0;
  for (int i = 0; i < 4 && i <= failure_index; ++i)
    if (how.errors[i] != 0) error = how.errors[i];
  return error != 0 ? error : EIO;
}

verdict decide(call kind, int fd) {
  const side where = current_side();
  ++state.calls[kind][where == side::child ? 1 : 0];
  armed_rule& r = state.rules[kind];
  if (!r.armed) return {false, 0, 0};
  if (r.how.fd != -1 && r.how.fd != fd) return {false, 0, 0};
  if (r.how.where != side::any && r.how.where != where) return {false, 0, 0};
  const int index = r.matched++ - r.how.skip;
  if (index < 0) return {false, 0, 0};
  if (r.how.times >= 0 && index >= r.how.times) return {false, 0, 0};
  if (r.how.raise_signal > 0) {
    raise_in_caller(r.how.raise_signal);
    return {false, 0, 0};
  }
  ++state.failures[kind];
  return {true, error_of(r.how, index), r.how.short_by};
}

}  // namespace

void arm(call kind, const rule& how) {
  state.rules[kind] = {true, how, 0};
}

void reset() {
  state = shared_state{};
  state.parent = getpid();
}

void disarm() {
  for (armed_rule& r : state.rules) r.armed = false;
}

void clear_counts() {
  for (int kind = 0; kind < call_count; ++kind) {
    state.calls[kind][0] = state.calls[kind][1] = 0;
    state.failures[kind] = 0;
  }
  state.sleep_count = 0;
  state.kill_count = 0;
  state.vfork_unblocked = false;
  state.pidfd_open_unblocked = false;
}

void allow_process_fds(bool allowed) {
  state.process_fds_allowed = allowed;
}

bool signals_blocked_at_pidfd_open() {
  return !state.pidfd_open_unblocked;
}

pid_t pidfd_open_caller() {
  return state.pidfd_open_parent;
}

bool signals_blocked_at_vfork() {
  return !state.vfork_unblocked;
}

int calls(call kind) {
  return state.calls[kind][0] + state.calls[kind][1];
}
int calls(call kind, side where) {
  if (where == side::any) return calls(kind);
  return state.calls[kind][where == side::child ? 1 : 0];
}
int failures(call kind) {
  return state.failures[kind];
}

int sleep_count() {
  return state.sleep_count;
}
unsigned sleep_argument(int index) {
  return state.sleeps[index];
}
int kill_count() {
  return state.kill_count;
}
pid_t kill_pid(int index) {
  return state.kill_pids[index];
}
int kill_signal(int index) {
  return state.kill_signals[index];
}

}  // namespace fault

using fault::decide;

namespace fault {
namespace {
int raise_in_caller(int signal_number) {
  // Its own pid, always > 0.
  return __real_kill(getpid(), signal_number);
}

// read and write under the rule for `kind`: failed with its error, or made
// with `short_by` bytes fewer asked for (a short transfer), or made as asked.
template <typename Buffer>
ssize_t transfer(call kind, ssize_t (*real)(int, Buffer, size_t), int fd, Buffer buffer,
                 size_t count) {
  verdict v = decide(kind, fd);
  if (v.fail && v.short_by == 0) {
    errno = v.error;
    return -1;
  }
  if (v.fail) {
    const size_t cut = static_cast<size_t>(v.short_by);
    count = count > cut ? count - cut : 0;
  }
  return real(fd, buffer, count);
}
}  // namespace
}  // namespace fault

extern "C" {

// Whether a signal that the caller can block is deliverable now.
bool tov_fault_signal_deliverable() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  // The C library keeps two signals of its own (32 and 33) deliverable.
  for (int sig = 1; sig < NSIG; ++sig) {
    const bool blockable = sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig >= SIGRTMIN);
    if (blockable && sigismember(&mask, sig) == 0) return true;
  }
  return false;
}

// Decides before vfork is entered; see __wrap_vfork below.
int tov_fault_vfork_decide() {
  if (tov_fault_signal_deliverable()) fault::state.vfork_unblocked = true;
  fault::verdict v = decide(fault::call_vfork, -1);
  if (!v.fail) return 0;
  errno = v.error;
  return 1;
}

int __wrap_pipe2(int* fds, int flags) {
  fault::verdict v = decide(fault::call_pipe2, -1);
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  return __real_pipe2(fds, flags);
}

int __wrap_pipe(int* fds) {
  fault::verdict v = decide(fault::call_pipe, -1);
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  return __real_pipe(fds);
}

int __wrap_dup2(int from, int to) {
  fault::verdict v = decide(fault::call_dup2, to);
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  return __real_dup2(from, to);
}

// A failed close still releases the number, as on Linux, where close
// frees the descriptor before it reports an error of the file underneath.
int __wrap_close(int fd) {
  fault::verdict v = decide(fault::call_close, fd);
  if (v.fail) {
    __real_close(fd);
    errno = v.error;
    return -1;
  }
  return __real_close(fd);
}

int __wrap_execve(const char* path, char* const* argv, char* const* envp) {
  fault::verdict v = decide(fault::call_execve, -1);
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  return __real_execve(path, argv, envp);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  return fault::transfer(fault::call_read, __real_read, fd, buffer, count);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  return fault::transfer(fault::call_write, __real_write, fd, buffer, count);
}

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  fault::verdict v = decide(fault::call_open, -1);
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  return __real_open(path, flags, mode);
}

pid_t __wrap_waitpid(pid_t pid, int* status, int options) {
  fault::verdict v = decide(fault::call_waitpid, -1);
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  return __real_waitpid(pid, status, options);
}

pid_t __wrap_wait4(pid_t pid, int* status, int options, struct rusage* usage) {
  fault::verdict v = decide(fault::call_wait4, -1);
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  return __real_wait4(pid, status, options, usage);
}

int __wrap_kill(pid_t pid, int signal_number) {
  fault::verdict v = decide(fault::call_kill, -1);
  if (fault::state.kill_count < fault::max_records) {
    fault::state.kill_pids[fault::state.kill_count] = pid;
    fault::state.kill_signals[fault::state.kill_count] = signal_number;
    ++fault::state.kill_count;
  }
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  // A pid that is not > 0 reaches other processes (-1: every process the
  // test may signal): never passed on, whatever fault the library is under.
  // The record above lets the test see the call.
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  return __real_kill(pid, signal_number);
}

// The back end reaches the process-descriptor calls and waitid through the
// system-call entry; pidfd_open, pidfd_send_signal and a clock read are
// ruled here, the others pass. Only as many arguments are read as the call
// takes.
long __wrap_syscall(long number, ...) {
  int count;
  switch (number) {
    case SYS_pidfd_open:
    case SYS_clock_gettime:
      count = 2;
      break;
    case SYS_pidfd_send_signal:
      count = 4;
      break;
    case SYS_waitid:
      count = 5;
      break;
    default: {
      static constexpr char message[] = "fault shim: a system call it does not know\n";
      (void)!__real_write(2, message, sizeof message - 1);
      std::abort();
    }
  }
  std::va_list list;
  va_start(list, number);
  long a[6] = {};
  for (int i = 0; i < count; ++i) a[i] = va_arg(list, long);
  va_end(list);
  if (number == SYS_pidfd_send_signal || number == SYS_clock_gettime) {
    fault::verdict v = decide(
        number == SYS_clock_gettime ? fault::call_clock_gettime : fault::call_pidfd_send_signal,
        -1);
    if (v.fail) {
      errno = v.error;
      return -1;
    }
  }
  if (number == SYS_pidfd_open) {
    if (tov_fault_signal_deliverable()) fault::state.pidfd_open_unblocked = true;
    fault::state.pidfd_open_parent = getpid();
    fault::verdict v = decide(fault::call_pidfd_open, -1);
    if (!fault::state.process_fds_allowed) v = {true, EPERM, 0};
    if (v.fail) {
      errno = v.error;
      return -1;
    }
  }
  return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int __wrap_clock_gettime(clockid_t clock, struct timespec* now) {
  fault::verdict v = decide(fault::call_clock_gettime, -1);
  if (v.fail) {
    errno = v.error;
    return -1;
  }
  return __real_clock_gettime(clock, now);
}

// The retry sleeps of the back end are recorded, never slept.
unsigned __wrap_sleep(unsigned seconds) {
  if (fault::state.sleep_count < fault::max_records)
    fault::state.sleeps[fault::state.sleep_count++] = seconds;
  return 0;
}

}  // extern "C"

// vfork cannot be wrapped by an ordinary function: the child would return
// out of the wrapper's frame and run on, so that the parent, resumed inside
// that frame, would find it overwritten. The wrapper therefore makes its
// decision in a call that has returned before vfork is entered, then jumps to
// the real vfork, which returns straight to the back end.
#if defined(__x86_64__)
asm(R"(
  .text
  .globl __wrap_vfork
  .type __wrap_vfork, @function
__wrap_vfork:
  subq $8, %rsp
  call tov_fault_vfork_decide@PLT
  addq $8, %rsp
  testl %eax, %eax
  jnz 1f
  jmp __real_vfork@PLT
1:
  movl $-1, %eax
  ret
  .size __wrap_vfork, .-__wrap_vfork
)");
#else
#error "the vfork wrapper is written for x86-64 only"
#endif
