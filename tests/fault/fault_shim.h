// Link-time fault injection for the POSIX back end. The test binary is linked
// with --wrap for each call below, so every reference to it from the objects
// of that link (the pipeline library among them) reaches a __wrap_ function
// here, which fails the call as the armed rule says or passes it on.
//
// The state is plain global memory on purpose: a vfork child runs on its
// parent's memory, so what the child counts and fails is seen by the parent,
// and a rule can pick the child's calls apart from the parent's.
#pragma once

#include <sys/types.h>

namespace fault {

enum call : int {
  call_pipe2,
  call_pipe,
  call_vfork,
  call_dup2,
  call_close,
  call_execve,
  call_read,
  call_write,
  call_open,
  call_waitpid,
  call_wait4,
  call_kill,
  call_pidfd_open,
  call_pidfd_send_signal,
  call_clock_gettime,  // the C library's, or through the system-call entry
  call_count,
};

enum class side { any, parent, child };

// Which calls of one kind fail, and how. A call matches when its descriptor
// is `fd` (any descriptor when -1; dup2 matches on its target, kill on no
// descriptor) and it is made on `where`. The first `skip` matching calls pass;
// the next `times` fail (every one after the skipped ones when -1). The k-th
// failure sets errors[k], or the last non-zero entry once they run out.
// `short_by` > 0 turns a failing read or write into a short one: that many
// bytes fewer are transferred and the count is returned, errno untouched.
// `raise_signal` > 0 makes a matching call send that signal to the calling
// process first and then go through unfailed.
struct rule {
  int errors[4] = {0, 0, 0, 0};
  int fd = -1;
  side where = side::any;
  int skip = 0;
  int times = -1;
  int short_by = 0;
  int raise_signal = 0;
};

// Arms one rule per kind of call, replacing the kind's earlier rule.
void arm(call kind, const rule& how);
// Disarms every rule and clears every count and record; the calling
// process becomes the parent of the side test.
void reset();
// Disarms every rule but keeps the counts and records for checking.
void disarm();
// Clears the counts and records but keeps the rules.
void clear_counts();

// Calls of a kind seen since the last clear, on either side / on one side.
int calls(call kind);
int calls(call kind, side where);
// Calls of a kind that were made to fail (or cut short).
int failures(call kind);

// The arguments of every sleep, in order (sleep never blocks in this binary).
int sleep_count();
unsigned sleep_argument(int index);

// Process descriptors are refused (pidfd_open fails with EPERM, as under a
// filter that forbids it) unless allowed here; reset refuses them again. A
// refused descriptor makes the back end hold its children by pid, the path
// whose calls the rules above reach.
void allow_process_fds(bool allowed);
// Whether every signal was blocked at each pidfd_open since the last clear,
// and which process made the last one.
bool signals_blocked_at_pidfd_open();
pid_t pidfd_open_caller();

// Whether every signal was blocked for the calling thread at each vfork
// since the last clear (true when there was none).
bool signals_blocked_at_vfork();

// The pid and signal of every kill, in order (kill is always passed on).
int kill_count();
pid_t kill_pid(int index);
int kill_signal(int index);

}  // namespace fault
