// Processes in the tests.
#include "process_util.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fd_util.h"

namespace tov::test {

// The pointers are taken only after the strings have reached words_, since a short string may keep
// its characters inside the string object, where a later move would leave the pointer behind. The
// closing null is what exec functions stop at; with no words it is the first element, so program()
// gives null.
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
    // _exit runs no exit handlers and flushes no stdio buffers, so output the test had buffered
    // before the fork is not written a second time by the copy.
    _exit(0);
  }
  // While the parent still held this write end, drain_fd would never see end of file. Draining
  // comes before waitpid because a copy with more text than the pipe holds blocks in write until
  // someone reads.
  close(result.write);
  std::string written = drain_fd(result.read);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The number printed is the raw wait status, not the exit code: exit(1) in the body shows as
  // 256, and death by signal 9 as 9 (plus 128 if it dumped core).
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    written += " [subprocess ended with status " + std::to_string(status) + "]";
  return written;
}

std::string refuse_system_call(long number, int error) {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
  constexpr unsigned architecture = AUDIT_ARCH_X86_64;
#else
  constexpr unsigned architecture = AUDIT_ARCH_AARCH64;
#endif
  // Calls of another architecture's numbering pass untouched.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The two jump offsets count instructions to skip. A matching architecture skips the first
  // "allow" and goes on to load the call number; a matching number falls through to the errno
  // return, and any other skips 1 to the last "allow".
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without privileges a filter needs no_new_privs; with them it does no harm.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::string("no_new_privs: ") + std::strerror(errno);
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    return std::string("seccomp: ") + std::strerror(errno);
  return "";
#else
  (void)number;
  (void)error;
  return "no seccomp filter for this machine";
#endif
}

std::string system_call_refusal_unavailable() {
  // The number does not matter: nothing is called in the copy afterwards.
  return in_subprocess([] { return refuse_system_call(-2, EPERM); });
}

::testing::AssertionResult no_children_left() {
  int status;
  errno = 0;
  // Any child: the check is that none is left. A wait signals nothing, and
  // reaps only children of this process.
  pid_t pid = waitpid(-1, &status, WNOHANG);
  // With WNOHANG, -1 with ECHILD means no child exists, a positive pid is a child that had ended
  // and is reaped by this very call, and 0 means that children exist but none has ended.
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
  // The final 1 replaces a TMPDIR inherited from the caller.
  setenv("TMPDIR", dir_->path().c_str(), 1);
}

void tmpdir_environment::TearDown() {
  delete dir_;
  dir_ = nullptr;
}

namespace {

// Atomic because the handler may interrupt one thread while another reads the count. Relaxed order
// is enough, as no other data depends on it.
std::atomic<long> alarm_count{0};
// Set only after both the handler and the timer are in place, so TearDown leaves SIGALRM alone in
// a run that never started the timer.
bool timer_running = false;

void count_alarm(int) {
  alarm_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void interruption_environment::SetUp() {
  const char* every = std::getenv("TOV_TEST_INTERRUPT_MS");
  if (every == nullptr || *every == '\0') return;
  const long ms = std::strtol(every, nullptr, 10);
  ASSERT_GT(ms, 0) << "TOV_TEST_INTERRUPT_MS=" << every;
  struct sigaction action {};
  action.sa_handler = count_alarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
  // The handler must be in place before the timer starts, since an uncaught SIGALRM ends the
  // process.
  ASSERT_EQ(0, sigaction(SIGALRM, &action, nullptr));
  // The first pair is the repeat interval, the second the delay to the first signal. Microseconds
  // must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 us.
  const struct itimerval timer = {{ms / 1000, (ms % 1000) * 1000}, {ms / 1000, (ms % 1000) * 1000}};
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
  timer_running = true;
}

void interruption_environment::TearDown() {
  if (!timer_running) return;
  const struct itimerval off = {};
  // The timer stops before the default action returns, otherwise a late SIGALRM would kill the
  // test process.
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_DFL);
  timer_running = false;
}

bool under_interruption() {
  return timer_running;
}

long interruptions() {
  return alarm_count.load(std::memory_order_relaxed);
}

}  // namespace tov::test
