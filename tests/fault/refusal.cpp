// The refusal harness (refusal.h): a scenario process under a seccomp filter
// whose chosen system call goes to a supervisor in the test process.
#include "refusal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "fd_util.h"
#include "test_util.h"

namespace tov::test::refusal {

namespace {

#if defined(__x86_64__)
constexpr unsigned our_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned our_arch = AUDIT_ARCH_AARCH64;
#else
// Zero marks a machine the filter is not written for; unavailable() tests for it and returns
// before it forks a probe.
constexpr unsigned our_arch = 0;
#endif

// The system calls the tables may name, by this machine's numbers.
const std::map<std::string, int>& numbers() {
  // Built once, on first use, and constant afterwards. It serves both directions: syscall_number()
  // looks a name up, and syscall_name() searches it by value.
  static const std::map<std::string, int> table = [] {
    std::map<std::string, int> t;
// The name becomes both the key and the constant: TOV_SYSCALL(read) expands to t["read"] =
// SYS_read; with its own semicolon, so the uses below carry none.
#define TOV_SYSCALL(name) t[#name] = SYS_##name;
#if defined(SYS_pipe)
    // Some architectures lack the older calls (aarch64 has no pipe or open). A name left out here
    // makes syscall_number() return -1 instead of breaking the build.
    TOV_SYSCALL(pipe)
#endif
#if defined(SYS_open)
    TOV_SYSCALL(open)
#endif
#if defined(SYS_poll)
    TOV_SYSCALL(poll)
#endif
#if defined(SYS_dup2)
    TOV_SYSCALL(dup2)
#endif
#if defined(SYS_vfork)
    TOV_SYSCALL(vfork)
#endif
#if defined(SYS_fork)
    TOV_SYSCALL(fork)
#endif
#if defined(SYS_unlink)
    TOV_SYSCALL(unlink)
#endif
#if defined(SYS_getpgrp)
    TOV_SYSCALL(getpgrp)
#endif
    TOV_SYSCALL(pipe2)
    TOV_SYSCALL(openat)
    TOV_SYSCALL(close)
    TOV_SYSCALL(read)
    TOV_SYSCALL(write)
    TOV_SYSCALL(readv)
    TOV_SYSCALL(writev)
    TOV_SYSCALL(lseek)
    TOV_SYSCALL(fcntl)
    TOV_SYSCALL(dup)
    TOV_SYSCALL(dup3)
    TOV_SYSCALL(fstat)
    TOV_SYSCALL(newfstatat)
    TOV_SYSCALL(statx)
    TOV_SYSCALL(ppoll)
    TOV_SYSCALL(clone)
    TOV_SYSCALL(clone3)
    TOV_SYSCALL(execve)
    TOV_SYSCALL(execveat)
    TOV_SYSCALL(wait4)
    TOV_SYSCALL(waitid)
    TOV_SYSCALL(kill)
    TOV_SYSCALL(tgkill)
    TOV_SYSCALL(pidfd_open)
    TOV_SYSCALL(pidfd_send_signal)
    TOV_SYSCALL(rt_sigaction)
    TOV_SYSCALL(rt_sigprocmask)
    TOV_SYSCALL(rt_sigpending)
    TOV_SYSCALL(rt_sigtimedwait)
    TOV_SYSCALL(rt_sigreturn)
    TOV_SYSCALL(clock_gettime)
    TOV_SYSCALL(clock_nanosleep)
    TOV_SYSCALL(nanosleep)
    TOV_SYSCALL(getrandom)
    TOV_SYSCALL(getpid)
    TOV_SYSCALL(getppid)
    TOV_SYSCALL(gettid)
    TOV_SYSCALL(getuid)
    TOV_SYSCALL(geteuid)
    TOV_SYSCALL(chdir)
    TOV_SYSCALL(prctl)
    TOV_SYSCALL(unlinkat)
    TOV_SYSCALL(mkdirat)
    TOV_SYSCALL(getdents64)
    TOV_SYSCALL(access)
    TOV_SYSCALL(faccessat)
    TOV_SYSCALL(faccessat2)
    TOV_SYSCALL(readlink)
    TOV_SYSCALL(readlinkat)
    TOV_SYSCALL(mmap)
    TOV_SYSCALL(munmap)
    TOV_SYSCALL(mprotect)
    TOV_SYSCALL(madvise)
    TOV_SYSCALL(mremap)
    TOV_SYSCALL(brk)
    TOV_SYSCALL(futex)
    TOV_SYSCALL(sched_yield)
    TOV_SYSCALL(sigaltstack)
    TOV_SYSCALL(getrlimit)
    TOV_SYSCALL(prlimit64)
    TOV_SYSCALL(setitimer)
    TOV_SYSCALL(exit)
    TOV_SYSCALL(exit_group)
    TOV_SYSCALL(sendto)
    TOV_SYSCALL(recvfrom)
    TOV_SYSCALL(sendmsg)
    TOV_SYSCALL(recvmsg)
    TOV_SYSCALL(ioctl)
    TOV_SYSCALL(umask)
#undef TOV_SYSCALL
    return t;
  }();
  return table;
}

// The calls a census never hands over: the harness's own messages, and the
// ends of a process and of a signal handler.
const char* const never_handed_over[] = {"sendto", "recvfrom",   "sendmsg",     "recvmsg",
                                         "exit",   "exit_group", "rt_sigreturn"};

// A filter that hands `number` (or, for a census, every call but those
// above) to the listener and lets everything else through.
std::vector<sock_filter> make_filter(int number, bool census) {
  // Jump offsets count from the next instruction. A matching architecture skips one instruction,
  // the ALLOW, and goes on to load the call number; another one falls into the ALLOW, because its
  // numbers would mean different calls.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, our_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  if (census) {
    for (const char* name : never_handed_over) {
      const int skipped = syscall_number(name);
      // Cast to unsigned, -1 would become a comparison with 4294967295, so a name without a number
      // gets no rule.
      if (skipped < 0) continue;
      // On a match the jump is 0 and the ALLOW that follows is taken; otherwise the jump of 1
      // steps over it to the next name's test.
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(skipped), 0, 1));
      program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    // This return is unconditional, so it has to come after all the exemptions.
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    return program;
  }
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// Installs the filter on the calling thread; the listener, or -1 with errno.
int install_filter(int number, bool census) {
  std::vector<sock_filter> program = make_filter(number, census);
  // fprog only points into the vector's storage, so the vector must stay alive and unchanged until
  // the seccomp call has returned.
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  // Without this, the kernel lets only a process with CAP_SYS_ADMIN install a filter. Neither the
  // setting nor the filter can be undone, and children inherit both, so this is to be called in a
  // forked process, not in the test process itself.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
}

// --- the harness's messages between the scenario and the supervisor ---

bool send_text(int socket, const std::string& text) {
  // On the SOCK_SEQPACKET pair that run() makes, one send is one whole message. MSG_NOSIGNAL turns
  // a vanished peer into a false result instead of a fatal SIGPIPE.
  return send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// An empty result stands for both end of file and a failed recv. The protocol therefore never
// sends an empty message, and run() can read "" as the end of the scenario.
std::string receive_text(int socket) {
  std::string buffer(1 << 20, '\0');
  ssize_t n;
  do {
    n = recv(socket, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// The byte sent along matters: receive_listener() takes a length of 0 for the end of the scenario,
// so the descriptor cannot travel with an empty message.
bool send_fd(int socket, int fd) {
  char byte = 'L';
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // The length is CMSG_LEN, without trailing padding, while the buffer above is sized with
  // CMSG_SPACE, which includes it.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

// The scenario's first message: the listener (returned), or why there is
// none (in *why, and -1).
int receive_listener(int socket, std::string* why) {
  char text[4096];
  iovec io{text, sizeof text};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // The received descriptor is close-on-exec from the start, so a program started by the test
    // process cannot inherit the listener.
    n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    *why = "the scenario ended before its filter was in place";
    return -1;
  }
  // The control data tells the two kinds of first message apart: with a descriptor attached it is
  // the listener, without one the text is the reason it failed.
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
    *why = std::string(text, static_cast<std::size_t>(n));
    return -1;
  }
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

// --- the scenario process ---

constexpr unsigned char canary_byte = 0xA5;
constexpr std::size_t canary_size = 4096;

bool canary_intact(const unsigned char* bytes) {
  for (std::size_t i = 0; i < canary_size; ++i)
    if (bytes[i] != canary_byte) return false;
  return true;
}

// For the descriptors 3 and 5 this gives "{3 5}", and for an empty set "{}".
std::string fd_list(const std::set<int>& fds) {
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return "{" + text + "}";
}

// Runs in the scenario process; never returns.
[[noreturn]] void scenario_process(int socket,
                                   const std::function<std::unique_ptr<scenario>()>& make,
                                   const run_options& options) {
  // run() makes the same call from its side. Whichever process gets there first, the group exists
  // before the scenario starts children, and they inherit it, so one signal to the group can reach
  // them.
  setpgid(0, 0);
  // The caller's memory around the library: a block on the stack above every
  // frame the library makes, and one on the heap.
  unsigned char stack_canary[canary_size];
  std::memset(stack_canary, canary_byte, canary_size);
  auto* heap_canary = static_cast<unsigned char*>(std::malloc(canary_size));
  std::memset(heap_canary, canary_byte, canary_size);

  // Each finding ends in "; ", so that findings can simply be appended to one another, here and in
  // run().
  std::string problems;
  {
    // The object is made before the filter exists, so the calls of its constructor never reach the
    // supervisor.
    std::unique_ptr<scenario> body = make();
    const int listener = install_filter(options.refuse.number, options.census);
    // From here on a call the filter hands over blocks until the supervisor answers it. The
    // supervisor cannot answer before it holds the listener, which is why a census lets sendmsg
    // through: the message that delivers the listener would otherwise wait for itself.
    if (listener < 0 || !send_fd(socket, listener)) {
      send_text(socket, std::string("filter: ") + std::strerror(errno));
      _exit(0);
    }
    // With this copy gone, the listener lives only as long as the supervisor's. Once that one is
    // closed, a call handed over fails with ENOSYS instead of waiting for good.
    close(listener);
    // Taken before prepare(), so what prepare() opens must also be closed again by the end. The
    // control socket is already in the set and is not reported.
    const std::set<int> fds_before = open_fds();

    body->prepare();
    send_text(socket, "open");
    // Waiting for the answer ensures that the supervisor has opened the window before the first
    // call of operate(). The second exchange likewise closes it before verify() starts, so the
    // calls of verify() are neither counted nor refused.
    receive_text(socket);
    body->operate();
    send_text(socket, "close");
    receive_text(socket);
    problems = body->verify();
    // Destroyed before the descriptors are listed, so that whatever its destructor releases does
    // not count as left behind.
    body.reset();

    std::set<int> left;
    for (int fd : open_fds())
      if (fds_before.count(fd) == 0) left.insert(fd);
    if (!left.empty()) problems += "descriptors left behind: " + fd_list(left) + "; ";
  }
  int status;
  errno = 0;
  // Only -1 with ECHILD means that no child exists. A result of 0 is a child still running, and a
  // positive one is a child that ended without being reaped. errno is cleared first because a
  // result of 0 or more does not set it.
  const pid_t child = waitpid(-1, &status, WNOHANG);
  if (child != -1 || errno != ECHILD) {
    // The supervisor ends it with the scenario's process group.
    problems += "a child left behind (waitpid gave " + std::to_string(child) + ", " +
                std::strerror(errno) + "); ";
  }
  if (!canary_intact(stack_canary)) problems += "the caller's stack was written; ";
  if (!canary_intact(heap_canary)) problems += "the caller's heap was written; ";
  std::free(heap_canary);
  // The prefix keeps the message from being empty when nothing is wrong: a clean run sends just
  // "report", and run() cuts those 6 characters off.
  send_text(socket, "report" + problems);
  // _exit skips the exit handlers and stream buffers copied from the test process by fork.
  _exit(0);
}

// --- the supervisor ---

std::string exe_of(pid_t pid) {
  // readlink does not terminate its result, so the string is built from the returned length. A
  // process that is gone, or whose link cannot be read, gives "".
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

// The command name in the stat line stands in parentheses and may itself contain spaces or a ')',
// so parsing starts after the last one. From "42 (a) b) S 7" it reads the state S and the parent
// 7. Anything unreadable gives -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  int ppid = -1;
  char state = 0;
  if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// What run() and handle() share, all used on one thread: run() switches window_open as the
// scenario's messages arrive, and handle() reads it for each call and fills in the counts or the
// census. The options are held by reference and must outlive this object.
struct supervisor {
  const run_options& options;
  pid_t scenario_pid;
  std::string scenario_exe;
  bool window_open = false;
  outcome result;

  // Whether `pid` is a child of the scenario that has not replaced its
  // image yet (the vfork child of a start).
  bool unexeced_child(pid_t pid) const {
    // The caller is held in its system call while these /proc entries are read, so it cannot exec
    // between the checks and the answer. scenario_exe is the test program's own path, since fork
    // keeps the image.
    return pid != scenario_pid && parent_of(pid) == scenario_pid && exe_of(pid) == scenario_exe;
  }
  // Whether the call of `pid` is on the side the refusal is about.
  bool on_our_side(pid_t pid) const {
    if (options.refuse.where == side::caller) return pid == scenario_pid;
    return unexeced_child(pid);
  }

  // Takes one waiting call and answers it. Receiving blocks when none is waiting, so callers poll
  // the listener first.
  void handle(int listener) {
    seccomp_notif notice;
    // The kernel rejects a notification buffer that is not all zero.
    std::memset(&notice, 0, sizeof notice);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) return;
    seccomp_notif_resp response;
    std::memset(&response, 0, sizeof response);
    response.id = notice.id;
    // The default answer lets the call proceed. Calls outside the window or from another process
    // must get it too, because each one handed over stays blocked until it is answered.
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (window_open) {
      if (options.census) {
        const auto pid = static_cast<pid_t>(notice.pid);
        if (pid == scenario_pid)
          result.census.insert(notice.data.nr);
        else if (unexeced_child(pid))
          result.child_census.insert(notice.data.nr);
      } else if (!options.census && notice.data.nr == options.refuse.number &&
                 on_our_side(static_cast<pid_t>(notice.pid))) {
        // With nth = 3, mode::once refuses call 3 alone, while from_on refuses calls 3, 4 and so
        // on. An nth beyond the number of calls made refuses nothing and leaves a plain count.
        const int n = ++result.calls;
        const bool refuse =
            options.refuse.how == mode::once ? n == options.refuse.nth : n >= options.refuse.nth;
        if (refuse) {
          ++result.refused;
          // The kernel does not accept an error together with the continue flag, so the flag is
          // cleared. The error goes in negated: for EMFILE the caller gets -1 with errno set to
          // EMFILE.
          response.flags = 0;
          response.error = -options.refuse.error;
          response.val = 0;
        }
      }
    }
    // The caller may have died meanwhile (ENOENT): nothing to answer then.
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
};

}  // namespace

int syscall_number(const std::string& name) {
  auto found = numbers().find(name);
  return found != numbers().end() ? found->second : -1;
}

// A number outside the table comes back in the form "#999".
std::string syscall_name(int number) {
  for (const auto& [name, n] : numbers())
    if (n == number) return name;
  return "#" + std::to_string(number);
}

std::string unavailable() {
  if (our_arch == 0) return "no seccomp filter for this architecture in the harness";
  // The probe runs in a child because an installed filter would stay on the test process for the
  // rest of its life.
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    // The child does not call getppid after this, so no call waits for an answer nobody would
    // give.
    const int listener = install_filter(syscall_number("getppid"), false);
    // The exit status carries the reason: 0 for success, otherwise the errno, such as 22 for
    // EINVAL, which the parent turns back into text.
    _exit(listener >= 0 ? 0 : (errno & 0x7f));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return std::string("seccomp user notification: ") + std::strerror(WEXITSTATUS(status));
  return "seccomp probe ended with status " + std::to_string(status);
}

bool required() {
  const char* require = std::getenv("TOV_REQUIRE_REAL_TOOLS");
  // A variable that is set but empty counts as not set.
  return geteuid() == 0 || (require != nullptr && *require != '\0');
}

outcome run(const std::function<std::unique_ptr<scenario>()>& make, const run_options& options) {
  outcome failed;
  int sockets[2];
  // SOCK_SEQPACKET keeps message boundaries and still reports the end of the peer. Close-on-exec
  // keeps the programs a scenario starts from holding its end open after it has died.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    failed.problems = std::string("socketpair: ") + std::strerror(errno);
    return failed;
  }
  // The scenario's output goes where the test's goes, unbuffered.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    failed.problems = std::string("fork: ") + std::strerror(errno);
    close(sockets[0]);
    close(sockets[1]);
    return failed;
  }
  if (pid == 0) {
    close(sockets[0]);
    scenario_process(sockets[1], make, options);
  }
  // While this copy stayed open, the death of the scenario would not show as an end of file on the
  // other socket.
  close(sockets[1]);
  const int control = sockets[0];
  setpgid(pid, pid);

  supervisor watch{options, pid, exe_of(getpid()), false, {}};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.deadline_seconds);
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  std::chrono::steady_clock::time_point opened;
  bool reported = false;
  std::string report;
  int listener = -1;
  {
    pollfd first{control, POLLIN, 0};
    // The time left is held at 0 or more, since a negative timeout would make poll wait without
    // limit.
    if (poll(&first, 1, static_cast<int>(std::max<long long>(left_ms(), 0))) > 0)
      listener = receive_listener(control, &report);
    else
      report = "no filter within the deadline; ";
  }
  while (listener >= 0 && !reported) {
    const long long left = left_ms();
    if (left <= 0) {
      report += "the scenario did not end within " + std::to_string(options.deadline_seconds) +
                " s (window open: " + (watch.window_open ? "yes" : "no") + "); ";
      break;
    }
    pollfd fds[2] = {{control, POLLIN, 0}, {listener, POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      report += std::string("poll: ") + std::strerror(errno) + "; ";
      break;
    }
    if (ready <= 0) continue;
    // Calls are served before messages, so a call already waiting when "close" arrives is still
    // judged with the window open.
    if ((fds[1].revents & POLLIN) != 0) watch.handle(listener);
    // A hang-up counts as well: the read then returns an empty message, which ends the loop with a
    // report.
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    const std::string message = receive_text(control);
    if (message.empty()) {
      report += "the scenario ended without a report; ";
      break;
    }
    if (message == "open") {
      // Set before "go" is sent, because the scenario starts operate() as soon as it has the
      // answer.
      watch.window_open = true;
      opened = std::chrono::steady_clock::now();
      send_text(control, "go");
    } else if (message == "close") {
      watch.window_open = false;
      watch.result.window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - opened)
                                   .count();
      send_text(control, "go");
    } else if (message.rfind("report", 0) == 0) {
      report += message.substr(6);
      reported = true;
    } else {
      report += message + "; ";
      break;
    }
  }
  // Whatever the scenario left running goes with its process group; the
  // scenario itself is reaped last, so that the group's number stays its own
  // until then.
  siginfo_t info{};
  // A scenario that reported ends at once; one that did not is killed now.
  const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(reported ? 10 : 0);
  // WNOHANG leaves si_pid at 0 while the scenario runs. WNOWAIT only looks, so the waitpid below
  // can still collect the status.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0 && std::chrono::steady_clock::now() < end_by) {
    // Calls still arriving must be answered, or the scenario never ends.
    if (listener >= 0) {
      pollfd entry{listener, POLLIN, 0};
      if (poll(&entry, 1, 5) > 0 && (entry.revents & POLLIN) != 0) watch.handle(listener);
      // A hang-up means no process uses the filter any longer. poll would then return at once each
      // time, so the listener is dropped and the loop sleeps between checks instead.
      if ((entry.revents & (POLLHUP | POLLERR)) != 0 && (entry.revents & POLLIN) == 0) {
        close(listener);
        listener = -1;
      }
    } else {
      usleep(2000);
    }
  }
  // This comes before the blocking waitpid, which would otherwise wait for a scenario that is
  // stuck.
  signal_if_running(pid, SIGKILL, signal_target::group);
  int status = 0;
  waitpid(pid, &status, 0);
  if (listener >= 0) close(listener);
  close(control);
  // Checked only after a report, since a scenario killed for not reporting has its reason in the
  // text already. One that reported but did not exit within the 10 s shows up here, with status 9
  // for SIGKILL.
  if (reported && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    report += "the scenario process ended with status " + std::to_string(status) + "; ";
  // window_ms stays 0 when "close" never came, so only a window that was completed is measured
  // against the bound.
  if (watch.result.window_ms > options.bound_ms)
    report += "the window took " + std::to_string(watch.result.window_ms) +
              " ms, over its bound of " + std::to_string(options.bound_ms) + " ms; ";
  outcome result = watch.result;
  result.problems = report;
  return result;
}

}  // namespace tov::test::refusal
