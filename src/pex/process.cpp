// The C++ face of the process library, over the C-style API of pex.h: wait
// statuses decoded, argument vectors of strings, children and pipelines owned
// by an object, a program's pipes served at once (with a time limit), failures
// thrown. It takes its children, pipes and files from pex.h as descriptors and
// reads, writes, polls and grows the pipes itself with POSIX calls.
#include "pex/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "platform.h"

namespace tov {

static_assert(static_cast<int>(stage_flags::final_stage | stage_flags::merge_stderr |
                               stage_flags::append_stdout | stage_flags::append_stderr) ==
                  (PEX_FINAL_STAGE | PEX_MERGE_STDERR | PEX_APPEND_STDOUT | PEX_APPEND_STDERR),
              "the stage flags pass through to pex_run unchanged");

namespace {

// The name at the head of a child's own message when it cannot report a
// failed start to its parent: this program's.
const char* own_program_name() {
#if TOV_HAVE_PROGRAM_INVOCATION_SHORT_NAME
  if (program_invocation_short_name != nullptr) return program_invocation_short_name;
#endif
  return "tov";
}

void check_text(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos)
    throw std::invalid_argument(std::string(what) + " holds a NUL byte");
}

void check_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  for (const std::string& word : argv) check_text(word, "an argument");
}

[[noreturn]] void throw_errno(int error_number, const std::string& what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

// A null-terminated vector of pointers into the given strings, which the
// caller keeps alive and unchanged while it is used.
class c_vector {
 public:
  explicit c_vector(const std::vector<std::string>& words) {
    pointers_.reserve(words.size() + 1);
    for (const std::string& word : words) pointers_.push_back(const_cast<char*>(word.c_str()));
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

std::optional<c_vector> environment_vector(
    const std::optional<std::vector<std::string>>& environment) {
  if (!environment) return std::nullopt;
  for (const std::string& entry : *environment) check_text(entry, "an environment entry");
  return c_vector(*environment);
}

// One stage, checked and converted for the API beneath; it borrows the
// strings it was made from.
class stage_start {
 public:
  stage_start(const std::vector<std::string>& argv, stage_flags flags,
              const std::string& stdout_file, const std::string& stderr_file,
              const std::optional<std::vector<std::string>>& environment,
              const std::string& working_directory)
      : program_(check(argv)),
        arguments_(argv),
        environment_(environment_vector(environment)),
        directory_(working_directory) {
    check_text(stdout_file, "stdout_file");
    check_text(stderr_file, "stderr_file");
    check_text(working_directory, "working_directory");
    if (has(flags, stage_flags::merge_stderr) && !stderr_file.empty())
      throw std::invalid_argument("stderr_file and merge_stderr together");
    if (has(flags, stage_flags::append_stdout) && stdout_file.empty())
      throw std::invalid_argument("append_stdout without stdout_file");
    if (has(flags, stage_flags::append_stderr) && stderr_file.empty())
      throw std::invalid_argument("append_stderr without stderr_file");
    if (!stdout_file.empty()) {
      flags |= stage_flags::final_stage;
      outname_ = stdout_file.c_str();
    }
    if (!stderr_file.empty()) errname_ = stderr_file.c_str();
    flags_ |= static_cast<int>(flags);
  }

  int flags() const { return flags_; }

  // Starts the stage on `pex`, with `more_flags` beside its own; throws
  // start_error when it does not start.
  void start(pex_pipeline* pex, int more_flags = 0) const {
    int error_number = 0;
    const char* message = pex_run_in_directory(
        pex, flags_ | more_flags, arguments_.get()[0], arguments_.get(),
        environment_ ? environment_->get() : nullptr,
        directory_.empty() ? nullptr : directory_.c_str(), outname_, errname_, &error_number);
    if (message == nullptr) return;
    if (std::strcmp(message, "chdir") == 0)
      throw start_error(program_, message, error_number, directory_);
    throw start_error(program_, message, error_number);
  }

 private:
  static const std::string& check(const std::vector<std::string>& argv) {
    check_argv(argv);
    return argv[0];
  }

  const std::string& program_;
  c_vector arguments_;
  std::optional<c_vector> environment_;
  const std::string& directory_;
  const char* outname_ = nullptr;
  const char* errname_ = nullptr;
  int flags_ = PEX_PATH_SEARCH;
};

struct pex_release {
  void operator()(pex_pipeline* pex) const noexcept { pex_free(pex); }
};
using owned_pex = std::unique_ptr<pex_pipeline, pex_release>;

// While it lives, SIGPIPE is blocked in the calling thread, so that a write
// into a pipe whose reader is gone fails with EPIPE instead of ending the
// process; the SIGPIPE such a write raised is taken back before the mask is
// restored, unless one was pending already.
class sigpipe_blocked {
 public:
  sigpipe_blocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~sigpipe_blocked() {
    const int saved_errno = errno;
    sigset_t pending;
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = saved_errno;
  }
  sigpipe_blocked(const sigpipe_blocked&) = delete;
  sigpipe_blocked& operator=(const sigpipe_blocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// Reads a pipe (or a file) onto the end of a string. Output that has shown
// itself large is read a mebibyte at a time, and its pipe grown to a
// mebibyte where the system allows it (a failure changes nothing), so that
// the writer blocks, and both sides wake, a sixteenth as often. Reading
// straight into the string's own storage is slower: growing the string
// zero-fills it first, and its fresh pages are faulted in inside the read.
class pipe_reader {
 public:
  explicit pipe_reader(int fd) : fd_(fd) {}

  // Reads what `fd` has (blocking until something comes) onto `text`; false
  // at end of file.
  bool read_some(std::string& text) {
    char small[65536];
    char* const buffer = large_ ? large_.get() : small;
    const std::size_t size = large_ ? large_size : sizeof small;
    ssize_t n;
    do {
      n = ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_errno(errno, "cannot read the program's output");
    if (n == 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
    total_ += static_cast<std::size_t>(n);
    if (!large_ && total_ >= large_size) {
      large_ = std::make_unique_for_overwrite<char[]>(large_size);
#if TOV_HAVE_F_SETPIPE_SZ
      fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(large_size));
#endif
    }
    return true;
  }

  static constexpr std::size_t large_size = std::size_t{1} << 20;

 private:
  int fd_;
  std::size_t total_ = 0;
  std::unique_ptr<char[]> large_;
};

// Writes the rest of `input` from `done` on into `fd`, as much as the pipe
// takes; false once the reader is gone (the rest is dropped).
bool write_some(int fd, std::string_view input, std::size_t& done) {
  const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
  if (n >= 0) {
    done += static_cast<std::size_t>(n);
    return true;
  }
  if (errno == EINTR || errno == EAGAIN) return true;
  if (errno == EPIPE) return false;
  throw_errno(errno, "cannot write the program's input");
}

using steady = std::chrono::steady_clock;

// Milliseconds from `now` until `then`, rounded up, as the int of poll and
// of the layer beneath; 0 once it has passed.
int milliseconds_until(steady::time_point then, steady::time_point now) {
  if (then <= now) return 0;
  const auto count = std::chrono::ceil<std::chrono::milliseconds>(then - now).count();
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// A time of at least 0 ms as the int of the layer beneath (about 24 days at
// most).
int milliseconds_up_to_int(std::chrono::milliseconds time) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(time.count(), INT_MAX));
}

// Every entry of a whole environment is NAME=value with a name that is not
// empty, no NUL byte anywhere, and each name once.
void check_environment(const std::vector<std::string>& environment) {
  std::vector<std::string_view> names;
  names.reserve(environment.size());
  for (const std::string& entry : environment) {
    check_text(entry, "an environment entry");
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0)
      throw std::invalid_argument("environment entry \"" + entry + "\" is not NAME=value");
    names.push_back(std::string_view(entry).substr(0, equals));
  }
  std::sort(names.begin(), names.end());
  const auto twice = std::adjacent_find(names.begin(), names.end());
  if (twice != names.end())
    throw std::invalid_argument("environment variable " + std::string(*twice) + " given twice");
}

void check_variable_name(const std::string& name) {
  check_text(name, "an environment variable name");
  if (name.empty() || name.find('=') != std::string::npos)
    throw std::invalid_argument("environment variable name \"" + name + "\" is empty or holds =");
}

// What one start of one program needs; it borrows the strings.
struct start_plan {
  const std::vector<std::string>& argv;
  const std::optional<std::vector<std::string>>& environment;
  const std::string& directory;
  stdio in = stdio::inherit();
  stdio out = stdio::inherit();
  stdio err = stdio::inherit();
  bool err_to_out = false;
  bool new_group = false;
  bool die_with_parent = false;
  std::chrono::milliseconds grace = default_stop_grace;
};

}  // namespace

// A started program: the pipeline of one stage that owns it, and the
// caller's ends of its pipes. Destruction closes the pipes first (an input
// pipe's end reaches the child), then the pipeline beneath ends the child
// within the grace and reaps it.
struct child::state {
  explicit state(pex_pipeline* p, std::string name) : pex(p), program(std::move(name)) {}
  ~state() {
    in.close();
    out.close();
    err.close();
  }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  // True once the child has ended, within `timeout_ms` (negative: no limit);
  // its status is then kept.
  bool ended_within(int timeout_ms) {
    if (status) return true;
    errno = 0;
    const int ended = pex_wait_timeout(pex.get(), timeout_ms);
    if (ended < 0) throw_errno(errno, "cannot wait for \"" + program + "\"");
    if (ended == 0) return false;
    int raw = 0;
    if (!pex_get_status(pex.get(), 1, &raw))
      throw_errno(errno, "cannot wait for \"" + program + "\"");
    status = exit_status(raw);
    return true;
  }
  exit_status wait() {
    ended_within(-1);
    return *status;
  }
  // A child that has ended is not signalled, and is no error.
  void signal(int signal_number) {
    if (status) return;
    errno = 0;
    if (pex_signal(pex.get(), signal_number) < 0)
      throw_errno(errno, "cannot signal \"" + program + "\"");
  }
  void stop() {
    signal(SIGTERM);
    signal(SIGCONT);
  }

  owned_pex pex;
  std::string program;
  int pid = -1;
  child_pipe in, out, err;
  bool in_piped = false, out_piped = false, err_piped = false;
  std::optional<exit_status> status;
};

namespace {

// The stage flags that put a child's output and error output where `plan`
// says: those of the C++ face in `flags`, those of pex.h alone in `more`.
struct stream_flags {
  stage_flags flags = stage_flags::none;
  int more = 0;
};

// Checks the names of `plan`'s files and sorts its streams into stage flags;
// throws std::invalid_argument before anything starts.
stream_flags flags_of(const start_plan& plan) {
  for (const stdio* s : {&plan.in, &plan.out, &plan.err})
    if (s->what() == stdio::kind::file) {
      check_text(s->path(), "a file name");
      if (s->path().empty()) throw std::invalid_argument("stdio::file with an empty name");
    }
  stream_flags result;
  switch (plan.out.what()) {
    case stdio::kind::inherit:
      result.flags |= stage_flags::final_stage;
      break;
    case stdio::kind::null:
      result.flags |= stage_flags::final_stage;
      result.more |= PEX_NULL_STDOUT;
      break;
    case stdio::kind::file:
      if (plan.out.append()) result.flags |= stage_flags::append_stdout;
      break;
    case stdio::kind::piped:
      break;
  }
  if (plan.err_to_out) {
    result.flags |= stage_flags::merge_stderr;
  } else {
    switch (plan.err.what()) {
      case stdio::kind::inherit:
        break;
      case stdio::kind::null:
        result.more |= PEX_NULL_STDERR;
        break;
      case stdio::kind::file:
        if (plan.err.append()) result.flags |= stage_flags::append_stderr;
        break;
      case stdio::kind::piped:
        result.more |= PEX_STDERR_TO_PIPE;
        break;
    }
  }
  if (plan.die_with_parent) result.flags |= stage_flags::die_with_parent;
  return result;
}

// Gives the child's pipeline the standard input `plan` asks for, before the
// start; throws start_error when it cannot be opened or made.
void set_input(child::state& c, const start_plan& plan) {
  switch (plan.in.what()) {
    case stdio::kind::inherit:
      break;
    case stdio::kind::null:
      if (pex_input_open(c.pex.get(), nullptr) < 0)
        throw start_error(plan.argv[0], "open the null device", errno);
      break;
    case stdio::kind::file:
      if (pex_input_open(c.pex.get(), plan.in.path().c_str()) < 0)
        throw start_error(plan.argv[0], "open", errno, plan.in.path());
      break;
    case stdio::kind::piped: {
      const int fd = pex_input_pipe_fd(c.pex.get());
      if (fd < 0) throw start_error(plan.argv[0], "pipe", errno);
      c.in = child_pipe(fd);
      c.in_piped = true;
      break;
    }
  }
}

// Takes the started child's output and error pipes, those `plan` asked for;
// throws std::system_error when the pipeline cannot hand one over.
void take_pipes(child::state& c, const start_plan& plan, int more) {
  if (plan.out.what() == stdio::kind::piped) {
    errno = 0;
    const int fd = pex_read_output_fd(c.pex.get());
    if (fd < 0) throw_errno(errno, "cannot read the output of \"" + plan.argv[0] + "\"");
    c.out = child_pipe(fd);
    c.out_piped = true;
  }
  if ((more & PEX_STDERR_TO_PIPE) != 0) {
    errno = 0;
    const int fd = pex_read_err_fd(c.pex.get());
    if (fd < 0) throw_errno(errno, "cannot read the error output of \"" + plan.argv[0] + "\"");
    c.err = child_pipe(fd);
    c.err_piped = true;
  }
}

// Starts one program as `plan` says; throws start_error (or
// std::invalid_argument, before anything starts) when it cannot.
std::unique_ptr<child::state> start_child(const start_plan& plan) {
  if (plan.environment) check_environment(*plan.environment);
  static const std::string no_file;
  const auto file_of = [](const stdio& s) -> const std::string& {
    return s.what() == stdio::kind::file ? s.path() : no_file;
  };
  const stream_flags streams = flags_of(plan);
  const std::string& err_file = plan.err_to_out ? no_file : file_of(plan.err);
  const stage_start stage(plan.argv, streams.flags, file_of(plan.out), err_file, plan.environment,
                          plan.directory);

  auto c = std::make_unique<child::state>(
      pex_init(PEX_PREFER_PIPES | (plan.new_group ? PEX_PROCESS_GROUP : 0), own_program_name(),
               nullptr),
      plan.argv[0]);
  pex_set_stop_grace(c->pex.get(), milliseconds_up_to_int(plan.grace));
  set_input(*c, plan);
  stage.start(c->pex.get(), streams.more);
  pid_t pid = -1;
  pex_get_pids(c->pex.get(), 1, &pid);
  c->pid = pid;
  take_pipes(*c, plan, streams.more);
  return c;
}

// How often the pipes' service asks whether the child has ended, while a
// time limit runs.
constexpr std::chrono::milliseconds look_period{10};

// Writes to the input pipe never block: the service polls it instead.
void make_nonblocking(int fd) {
  const int status = fcntl(fd, F_GETFL);
  if (status < 0 || fcntl(fd, F_SETFL, status | O_NONBLOCK) < 0)
    throw_errno(errno, "cannot set up the program's input pipe");
}

// Waits for a child served with a time limit, once its pipes are let go:
// past `deadline` (at once when `stopped`, it was stopped already) it is
// stopped, and killed if it has not ended `grace` after the deadline. True
// when the limit ran out.
bool end_within(child::state& c, bool stopped, steady::time_point deadline,
                std::chrono::milliseconds grace) {
  if (!stopped) {
    if (c.ended_within(milliseconds_until(deadline, steady::now()))) return false;
    c.stop();
  }
  if (!c.ended_within(milliseconds_until(deadline + grace, steady::now()))) c.signal(SIGKILL);
  c.wait();
  return true;
}

// The clock of a service with a time limit: when to look whether the child
// has ended, when to stop it, and when to stop reading its pipes.
struct service_clock {
  static constexpr int reading_over = -2;

  service_clock(std::optional<std::chrono::milliseconds> limit,
                std::chrono::milliseconds stop_grace)
      : grace(stop_grace),
        deadline(limit ? steady::now() + *limit : steady::time_point::max()),
        next_look(steady::now()) {}

  // How long the next poll may wait, in milliseconds, or reading_over once
  // the pipes are to be let go. Stops the child past the deadline.
  int next_wait(child::state& c) {
    const steady::time_point now = steady::now();
    if (!c.status && now >= next_look) {
      if (c.ended_within(0)) cut = std::min(cut, now + grace);
      next_look = now + look_period;
    }
    if (!timed_out && !c.status && now >= deadline) {
      timed_out = true;
      c.stop();
      cut = std::min(cut, deadline + grace);
    }
    if (now >= cut) return reading_over;
    steady::time_point next = cut;
    if (!c.status) next = std::min({next, next_look, timed_out ? next : deadline});
    return milliseconds_until(next, now);
  }

  const std::chrono::milliseconds grace;
  const steady::time_point deadline;
  bool timed_out = false;
  steady::time_point cut = steady::time_point::max();  // reading stops then
  steady::time_point next_look;
};

// Serves a started child's pipes: writes `input` into its input pipe (closed
// after it, or once the child stops reading), reads its output and error
// pipes onto `out` and `err` (dropped when null) to their ends, each as soon
// as it is ready, so that the child never waits on a full pipe of ours; then
// waits for the child.
//
// With a time limit: past it the child is stopped (SIGTERM and SIGCONT, to
// its group if it leads one) and killed (SIGKILL) if it has not ended once
// `grace` more has passed. The pipes are read until their ends, but never
// past the grace after the child's end or after the limit: a grandchild that
// keeps a pipe open is left with it then. True when the limit ran out.
bool serve(child::state& c, std::string_view input, std::string* out, std::string* err,
           std::optional<std::chrono::milliseconds> limit, std::chrono::milliseconds grace) {
  std::string dropped;
  std::string& out_text = out != nullptr ? *out : dropped;
  std::string& err_text = err != nullptr ? *err : dropped;
  int in_fd = c.in.native_handle();
  int out_fd = c.out.native_handle();
  int err_fd = c.err.native_handle();
  std::size_t done = 0;
  std::optional<sigpipe_blocked> quiet;
  if (in_fd >= 0) quiet.emplace();
  auto input_done = [&] {
    c.in.close();
    in_fd = -1;
  };
  if (in_fd >= 0 && input.empty()) input_done();
  if (in_fd >= 0) make_nonblocking(in_fd);

  pipe_reader out_reader(out_fd);
  pipe_reader err_reader(err_fd);
  const bool limited = limit.has_value();
  service_clock clock(limit, grace);
  if (!limited && in_fd < 0 && err_fd < 0 && out_fd >= 0) {
    // One pipe alone and no clock: nothing to poll.
    while (out_reader.read_some(out_text))
      if (out == nullptr) dropped.clear();
    c.out.close();
    out_fd = -1;
  }
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    const int wait_ms = limited ? clock.next_wait(c) : -1;
    if (wait_ms == service_clock::reading_over) break;
    pollfd fds[3];
    nfds_t count = 0;
    auto watch = [&](int fd, short events) -> pollfd* {
      if (fd < 0) return nullptr;
      fds[count] = {fd, events, 0};
      return &fds[count++];
    };
    pollfd* in_poll = watch(in_fd, POLLOUT);
    pollfd* out_poll = watch(out_fd, POLLIN);
    pollfd* err_poll = watch(err_fd, POLLIN);
    const int ready = poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot wait for the program's pipes");
    }
    if (in_poll != nullptr && in_poll->revents != 0)
      if (!write_some(in_fd, input, done) || done == input.size()) input_done();
    if (out_poll != nullptr && out_poll->revents != 0 && !out_reader.read_some(out_text)) {
      c.out.close();
      out_fd = -1;
    }
    if (err_poll != nullptr && err_poll->revents != 0 && !err_reader.read_some(err_text)) {
      c.err.close();
      err_fd = -1;
    }
    dropped.clear();
  }
  // Whatever is left is let go.
  c.in.close();
  c.out.close();
  c.err.close();
  quiet.reset();

  if (!limited) {
    c.wait();
    return false;
  }
  return end_within(c, clock.timed_out, clock.deadline, grace);
}

// What one program run alone hands back.
enum class collect { nothing, output, output_and_errors };

output_result run_alone(const std::vector<std::string>& argv, const run_options& options,
                        collect what) {
  if (what != collect::nothing) {
    if (!options.stdout_file.empty())
      throw std::invalid_argument("stdout_file with the output returned");
    if (options.append_stdout) throw std::invalid_argument("append_stdout without stdout_file");
  }
  if (options.merge_stderr && !options.stderr_file.empty())
    throw std::invalid_argument("stderr_file and merge_stderr together");
  if (options.append_stdout && options.stdout_file.empty())
    throw std::invalid_argument("append_stdout without stdout_file");
  if (options.append_stderr && options.stderr_file.empty())
    throw std::invalid_argument("append_stderr without stderr_file");
  if (options.input && !options.input_file.empty())
    throw std::invalid_argument("input and input_file together");
  if (options.timeout && options.timeout->count() < 0)
    throw std::invalid_argument("a negative timeout");
  check_argv(argv);

  start_plan plan{argv, options.environment, options.working_directory};
  if (options.input)
    plan.in = stdio::piped();
  else if (!options.input_file.empty())
    plan.in = stdio::file(options.input_file);
  if (what != collect::nothing)
    plan.out = stdio::piped();
  else if (!options.stdout_file.empty())
    plan.out = stdio::file(options.stdout_file, options.append_stdout);
  if (options.merge_stderr)
    plan.err_to_out = true;
  else if (!options.stderr_file.empty())
    plan.err = stdio::file(options.stderr_file, options.append_stderr);
  else if (what == collect::output_and_errors)
    plan.err = stdio::piped();
  plan.new_group = options.new_process_group;
  plan.die_with_parent = options.die_with_parent;

  const std::unique_ptr<child::state> c = start_child(plan);
  output_result result;
  const bool timed_out =
      serve(*c, options.input ? std::string_view(*options.input) : std::string_view(), &result.out,
            &result.err, options.timeout, default_stop_grace);
  result.status = *c->status;
  if (timed_out)
    throw timeout_error(argv[0], *options.timeout, result.status, std::move(result.out),
                        std::move(result.err));
  return result;
}

}  // namespace

// --- exit_status ------------------------------------------------------------

bool exit_status::exited() const {
  return WIFEXITED(raw_);
}
int exit_status::code() const {
  return WIFEXITED(raw_) ? WEXITSTATUS(raw_) : -1;
}
bool exit_status::signaled() const {
  return WIFSIGNALED(raw_);
}
int exit_status::signal() const {
  return WIFSIGNALED(raw_) ? WTERMSIG(raw_) : 0;
}
bool exit_status::core_dumped() const {
  return WIFSIGNALED(raw_) && WCOREDUMP(raw_);
}
exit_status::operator bool() const {
  return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0;
}

std::string exit_status::to_string() const {
  auto by_signal = [](const char* how, int number) {
    return std::string(how) + " by signal " + std::to_string(number) + " (" + strsignal(number) +
           ")";
  };
  if (exited()) return "exited with " + std::to_string(code());
  if (signaled()) return by_signal("killed", signal()) + (core_dumped() ? ", core dumped" : "");
  if (WIFSTOPPED(raw_)) return by_signal("stopped", WSTOPSIG(raw_));
  char text[32];
  std::snprintf(text, sizeof text, "wait status 0x%x", static_cast<unsigned>(raw_));
  return text;
}

std::ostream& operator<<(std::ostream& out, const exit_status& status) {
  return out << status.to_string();
}

// --- start_error --------------------------------------------------------------

start_error::start_error(std::string program, std::string call, int error_number, std::string path)
    : std::system_error(error_number, std::generic_category()),
      program_(std::move(program)),
      call_(std::move(call)),
      path_(std::move(path)) {
  what_ = "cannot start \"" + program_ + "\": " + call_;
  if (!path_.empty()) what_ += " \"" + path_ + "\"";
  if (error_number != 0) what_ += ": " + code().message();
}

// --- timeout_error ------------------------------------------------------------

timeout_error::timeout_error(std::string program, std::chrono::milliseconds limit,
                             exit_status status, std::string out, std::string err)
    : std::system_error(std::make_error_code(std::errc::timed_out)),
      program_(std::move(program)),
      limit_(limit),
      status_(status),
      out_(std::move(out)),
      err_(std::move(err)) {
  what_ = "\"" + program_ + "\" ran past its time limit of " + std::to_string(limit_.count()) +
          " ms: " + status_.to_string();
}

// --- one program --------------------------------------------------------------

exit_status run(const std::vector<std::string>& argv, const run_options& options) {
  return run_alone(argv, options, collect::nothing).status;
}

run_result capture(const std::vector<std::string>& argv, const run_options& options) {
  output_result r = run_alone(argv, options, collect::output);
  return {r.status, std::move(r.out)};
}

output_result output(const std::vector<std::string>& argv, const run_options& options) {
  return run_alone(argv, options, collect::output_and_errors);
}

// --- child_pipe ---------------------------------------------------------------

child_pipe::~child_pipe() {
  close();
}

child_pipe::child_pipe(child_pipe&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), read_total_(std::exchange(other.read_total_, 0)) {}

child_pipe& child_pipe::operator=(child_pipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    read_total_ = std::exchange(other.read_total_, 0);
  }
  return *this;
}

void child_pipe::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Waits until `fd` is ready for `events`, for a descriptor the caller has
// made non-blocking.
void await_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (poll(&entry, 1, -1) < 0)
    if (errno != EINTR) throw_errno(errno, "cannot wait for a child's pipe");
}

}  // namespace

std::size_t child_pipe::write(std::string_view bytes) {
  if (fd_ < 0) throw std::logic_error("tov::child_pipe: write() on a closed pipe");
  const sigpipe_blocked quiet;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN) {
      await_ready(fd_, POLLOUT);
    } else if (errno != EINTR) {
      throw_errno(errno, "cannot write into a child's pipe");
    }
  }
  return done;
}

std::size_t child_pipe::read_some(char* buffer, std::size_t size) {
  if (fd_ < 0) throw std::logic_error("tov::child_pipe: read_some() on a closed pipe");
  if (size == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) {
      // A stream that has shown itself large gets a larger pipe, as
      // pipe_reader does.
      if (read_total_ < pipe_reader::large_size &&
          (read_total_ += static_cast<std::size_t>(n)) >= pipe_reader::large_size) {
#if TOV_HAVE_F_SETPIPE_SZ
        fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(pipe_reader::large_size));
#endif
      }
      return static_cast<std::size_t>(n);
    }
    if (errno == EAGAIN)
      await_ready(fd_, POLLIN);
    else if (errno != EINTR)
      throw_errno(errno, "cannot read from a child's pipe");
  }
}

std::string child_pipe::read_all() {
  if (fd_ < 0) throw std::logic_error("tov::child_pipe: read_all() on a closed pipe");
  std::string text;
  pipe_reader reader(fd_);
  for (;;) {
    try {
      if (!reader.read_some(text)) return text;
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::resource_unavailable_try_again) throw;
      await_ready(fd_, POLLIN);
    }
  }
}

// --- child --------------------------------------------------------------------

namespace {

[[noreturn]] void child_out_of_order(const char* what) {
  throw std::logic_error(std::string("tov::child: ") + what);
}

}  // namespace

child::child(std::unique_ptr<state> s) : state_(std::move(s)) {}
child::~child() = default;
child::child(child&& other) noexcept = default;
child& child::operator=(child&& other) noexcept = default;

int child::id() const noexcept {
  return state_ != nullptr ? state_->pid : -1;
}

child_pipe& child::stdin_pipe() {
  if (state_ == nullptr) child_out_of_order("stdin_pipe() of a moved-from child");
  if (!state_->in_piped) child_out_of_order("stdin_pipe() of a standard input not piped");
  return state_->in;
}

child_pipe& child::stdout_pipe() {
  if (state_ == nullptr) child_out_of_order("stdout_pipe() of a moved-from child");
  if (!state_->out_piped) child_out_of_order("stdout_pipe() of a standard output not piped");
  return state_->out;
}

child_pipe& child::stderr_pipe() {
  if (state_ == nullptr) child_out_of_order("stderr_pipe() of a moved-from child");
  if (!state_->err_piped) child_out_of_order("stderr_pipe() of an error output not piped");
  return state_->err;
}

exit_status child::wait() {
  if (state_ == nullptr) child_out_of_order("wait() on a moved-from child");
  state_->in.close();
  return state_->wait();
}

std::optional<exit_status> child::try_wait() {
  return wait_for(std::chrono::milliseconds(0));
}

std::optional<exit_status> child::wait_for(std::chrono::milliseconds limit) {
  if (state_ == nullptr) child_out_of_order("wait_for() on a moved-from child");
  if (state_->ended_within(limit.count() < 0 ? -1 : milliseconds_up_to_int(limit)))
    return state_->status;
  return std::nullopt;
}

output_result child::wait_with_output() {
  if (state_ == nullptr) child_out_of_order("wait_with_output() on a moved-from child");
  state_->in.close();
  output_result result;
  serve(*state_, {}, &result.out, &result.err, std::nullopt, default_stop_grace);
  result.status = *state_->status;
  return result;
}

void child::terminate() {
  if (state_ == nullptr) child_out_of_order("terminate() on a moved-from child");
  state_->stop();
}

void child::kill() {
  if (state_ == nullptr) child_out_of_order("kill() on a moved-from child");
  state_->signal(SIGKILL);
}

// --- command ------------------------------------------------------------------

command::command(std::string program) {
  argv_.push_back(std::move(program));
}

command& command::arg(std::string a) {
  argv_.push_back(std::move(a));
  return *this;
}

command& command::args(std::vector<std::string> a) {
  argv_.insert(argv_.end(), std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()));
  return *this;
}

command& command::env(std::string name, std::string value) {
  check_variable_name(name);
  check_text(value, "an environment value");
  env_changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

command& command::env_remove(std::string name) {
  check_variable_name(name);
  env_changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

command& command::env_clear() {
  env_cleared_ = true;
  env_changes_.clear();
  return *this;
}

command& command::current_dir(std::string directory) {
  directory_ = std::move(directory);
  return *this;
}

command& command::stdin_from(stdio s) {
  stdin_ = std::move(s);
  return *this;
}

command& command::stdout_to(stdio s) {
  stdout_ = std::move(s);
  return *this;
}

command& command::stderr_to(stdio s) {
  stderr_ = std::move(s);
  stderr_to_stdout_ = false;
  return *this;
}

command& command::stderr_to_stdout() {
  stderr_.reset();
  stderr_to_stdout_ = true;
  return *this;
}

command& command::new_process_group() {
  new_group_ = true;
  return *this;
}

command& command::die_with_parent() {
  die_with_parent_ = true;
  return *this;
}

command& command::timeout(std::chrono::milliseconds limit) {
  if (limit.count() < 0) throw std::invalid_argument("a negative timeout");
  timeout_ = limit;
  return *this;
}

command& command::stop_grace(std::chrono::milliseconds grace) {
  if (grace.count() < 0) throw std::invalid_argument("a negative stop grace");
  stop_grace_ = grace;
  return *this;
}

child command::start(bool pipe_outputs) const {
  check_argv(argv_);
  // The caller's environment, changed as asked; unchanged, the child gets
  // the caller's own at its start.
  std::optional<std::vector<std::string>> environment;
  if (env_cleared_ || !env_changes_.empty()) {
    environment.emplace();
    if (!env_cleared_)
      for (char** entry = environ; *entry != nullptr; ++entry) environment->emplace_back(*entry);
    for (const auto& [name, value] : env_changes_) {
      std::erase_if(*environment, [&name = name](const std::string& entry) {
        return entry.size() > name.size() && entry[name.size()] == '=' &&
               entry.compare(0, name.size(), name) == 0;
      });
      if (value) environment->push_back(name + "=" + *value);
    }
  }
  start_plan plan{argv_, environment, directory_};
  if (stdin_) plan.in = *stdin_;
  if (stdout_)
    plan.out = *stdout_;
  else if (pipe_outputs)
    plan.out = stdio::piped();
  if (stderr_to_stdout_)
    plan.err_to_out = true;
  else if (stderr_)
    plan.err = *stderr_;
  else if (pipe_outputs)
    plan.err = stdio::piped();
  plan.new_group = new_group_;
  plan.die_with_parent = die_with_parent_;
  plan.grace = stop_grace_;
  return child(start_child(plan));
}

child command::spawn() const {
  return start(false);
}

exit_status command::status() const {
  child c = start(false);
  if (serve(*c.state_, {}, nullptr, nullptr, timeout_, stop_grace_))
    throw timeout_error(argv_[0], *timeout_, *c.state_->status, {}, {});
  return *c.state_->status;
}

output_result command::output() const {
  child c = start(true);
  output_result result;
  if (serve(*c.state_, {}, &result.out, &result.err, timeout_, stop_grace_))
    throw timeout_error(argv_[0], *timeout_, *c.state_->status, std::move(result.out),
                        std::move(result.err));
  result.status = *c.state_->status;
  return result;
}

// --- pipeline -----------------------------------------------------------------

struct pipeline::state {
  enum class phase {
    open,      // stages may be added
    complete,  // a final stage was added: no output to read
    read,      // the output was read
    waited,    // every stage was waited for
    failed,    // a stage could not be started
  };

  state(joint given_joint, pipeline_flags given_flags)
      : how(given_joint),
        flags(given_flags),
        pex(pex_init(
            static_cast<int>(given_flags) | (given_joint == joint::pipes ? PEX_PREFER_PIPES : 0),
            own_program_name(), nullptr)) {}
  // Ends (within the stop grace) and reaps the children not waited for,
  // closes the streams, deletes the temporary files.
  ~state() { pex_free(pex); }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  const joint how;
  const pipeline_flags flags;
  pex_pipeline* const pex;
  phase now = phase::open;
  std::size_t stages = 0;
  bool has_input = false;
  // try_wait() or wait_for() saw every stage end: no stage may follow.
  bool ended = false;
};

namespace {

[[noreturn]] void out_of_order(const char* what) {
  throw std::logic_error(std::string("tov::pipeline: ") + what);
}

}  // namespace

pipeline::pipeline() : pipeline(joint::pipes) {}

pipeline::pipeline(joint how, pipeline_flags flags) : state_(std::make_unique<state>(how, flags)) {}

pipeline::~pipeline() = default;
pipeline::pipeline(pipeline&& other) noexcept = default;
pipeline& pipeline::operator=(pipeline&& other) noexcept = default;

std::size_t pipeline::size() const {
  return state_ != nullptr ? state_->stages : 0;
}

pipeline& pipeline::input(std::string_view data) {
  if (state_ == nullptr) out_of_order("input() on a moved-from pipeline");
  state& s = *state_;
  if (s.now != state::phase::open || s.stages > 0 || s.has_input)
    out_of_order("input() after a stage or a second time");
  s.has_input = true;
  s.now = state::phase::failed;  // until the data is written

  // The pipeline beneath makes the file, writes it through the descriptor
  // that made it, gives it to the first stage and deletes it at release; the
  // stream is its own and closed by the first stage start (or release).
  std::FILE* stream = pex_input_file(s.pex, PEX_BINARY_STDOUT, nullptr);
  if (stream == nullptr) throw_errno(errno, "cannot create the pipeline's input file");
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stream) != data.size())
    throw_errno(errno, "cannot write the pipeline's input file");
  if (std::fflush(stream) != 0) throw_errno(errno, "cannot write the pipeline's input file");
  s.now = state::phase::open;
  return *this;
}

pipeline& pipeline::input_file(const std::string& path) {
  if (state_ == nullptr) out_of_order("input_file() on a moved-from pipeline");
  state& s = *state_;
  if (s.now != state::phase::open || s.stages > 0 || s.has_input)
    out_of_order("input_file() after a stage or a second input");
  check_text(path, "the input file's name");
  if (path.empty()) throw std::invalid_argument("an empty input file name");
  if (pex_input_open(s.pex, path.c_str()) < 0)
    throw_errno(errno, "cannot open the pipeline's input file \"" + path + "\"");
  s.has_input = true;
  return *this;
}

pipeline& pipeline::add(std::vector<std::string> argv) {
  return add(std::move(argv), {});
}

pipeline& pipeline::add(std::vector<std::string> argv, const stage_options& options) {
  if (state_ == nullptr) out_of_order("add() on a moved-from pipeline");
  state& s = *state_;
  switch (s.now) {
    case state::phase::open:
      break;
    case state::phase::complete:
      out_of_order("add() after the final stage");
    case state::phase::read:
      out_of_order("add() after read_output()");
    case state::phase::waited:
      out_of_order("add() after wait()");
    case state::phase::failed:
      out_of_order("add() after a failure");
  }
  if (s.ended) out_of_order("add() after every stage has ended");
  stage_flags flags = options.flags;
  if (options.merge_stderr) flags |= stage_flags::merge_stderr;
  if (options.append_stdout) flags |= stage_flags::append_stdout;
  if (options.append_stderr) flags |= stage_flags::append_stderr;
  const stage_start stage(argv, flags, options.stdout_file, options.stderr_file,
                          options.environment, options.working_directory);
  try {
    stage.start(s.pex);
  } catch (const start_error&) {
    s.now = state::phase::failed;
    throw;
  }
  ++s.stages;
  if ((stage.flags() & PEX_FINAL_STAGE) != 0) s.now = state::phase::complete;
  return *this;
}

namespace {

// A descriptor that the pipeline handed over, closed when this goes.
class owned_fd {
 public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// How often wait() asks whether every stage has ended while it drains.
constexpr std::chrono::milliseconds drain_look_period{20};

// Reads and drops what `fd` gives, until its end or until every stage of
// `pex` has ended (and has been reaped), whichever comes first: a grandchild
// that keeps the pipe open does not hold the caller once the stages are
// gone. A read interrupted by a signal is made again.
void drain_while_stages_run(pex_pipeline* pex, int fd) {
  char buffer[65536];
  steady::time_point next_look = steady::now() + drain_look_period;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, milliseconds_until(next_look, steady::now()));
    if (ready < 0 && errno != EINTR) throw_errno(errno, "cannot wait for the pipeline's output");
    if (ready > 0) {
      ssize_t n;
      do {
        n = ::read(fd, buffer, sizeof buffer);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw_errno(errno, "cannot read the pipeline's output");
      if (n == 0) return;
    }
    const steady::time_point now = steady::now();
    if (now >= next_look) {
      // A failed wait is reported by the wait that follows.
      if (pex_wait_timeout(pex, 0) != 0) return;
      next_look = now + drain_look_period;
    }
  }
}

std::vector<exit_status> statuses_of(pex_pipeline* pex, std::size_t stages) {
  std::vector<int> raw(stages);
  errno = 0;
  if (!pex_get_status(pex, static_cast<int>(raw.size()), raw.data()))
    throw_errno(errno, "cannot wait for the pipeline's stages");
  std::vector<exit_status> statuses;
  statuses.reserve(raw.size());
  for (int status : raw) statuses.emplace_back(status);
  return statuses;
}

}  // namespace

std::string pipeline::read_output() {
  if (state_ == nullptr) out_of_order("read_output() on a moved-from pipeline");
  state& s = *state_;
  if (s.now != state::phase::open || s.stages == 0)
    out_of_order("read_output() without a last stage whose output is unread");
  s.now = state::phase::read;
  errno = 0;
  const owned_fd output(pex_read_output_fd(s.pex));
  if (output.get() < 0) throw_errno(errno, "cannot read the pipeline's output");
  std::string content;
  pipe_reader reader(output.get());
  while (reader.read_some(content)) {
  }
  return content;
}

std::vector<exit_status> pipeline::wait() {
  if (state_ == nullptr) out_of_order("wait() on a moved-from pipeline");
  state& s = *state_;
  // Output nobody is going to read would keep the last stage blocked on a
  // full pipe; it is read and dropped while a stage runs. In temporary_files
  // mode it sits in a file and blocks nothing.
  if (s.now == state::phase::open && s.stages > 0 && s.how == joint::pipes) {
    s.now = state::phase::read;
    const owned_fd output(pex_read_output_fd(s.pex));
    if (output.get() >= 0) drain_while_stages_run(s.pex, output.get());
  }
  if (s.now != state::phase::failed) s.now = state::phase::waited;
  return statuses_of(s.pex, s.stages);
}

std::optional<std::vector<exit_status>> pipeline::try_wait() {
  return wait_for(std::chrono::milliseconds(0));
}

std::optional<std::vector<exit_status>> pipeline::wait_for(std::chrono::milliseconds timeout) {
  if (state_ == nullptr) out_of_order("wait_for() on a moved-from pipeline");
  state& s = *state_;
  const int limit = timeout.count() < 0 ? -1 : milliseconds_up_to_int(timeout);
  errno = 0;
  const int ended = pex_wait_timeout(s.pex, limit);
  if (ended < 0) throw_errno(errno, "cannot wait for the pipeline's stages");
  if (ended == 0) return std::nullopt;
  s.ended = true;
  return statuses_of(s.pex, s.stages);
}

std::vector<int> pipeline::pids() const {
  if (state_ == nullptr) out_of_order("pids() on a moved-from pipeline");
  std::vector<pid_t> raw(state_->stages);
  if (!raw.empty()) pex_get_pids(state_->pex, static_cast<int>(raw.size()), raw.data());
  return std::vector<int>(raw.begin(), raw.end());
}

namespace {

// A stage that has ended already is no error.
void signal_stages(pex_pipeline* pex, int signal_number) {
  errno = 0;
  if (pex_signal(pex, signal_number) < 0) throw_errno(errno, "cannot signal the pipeline's stages");
}

}  // namespace

void pipeline::terminate() {
  if (state_ == nullptr) out_of_order("terminate() on a moved-from pipeline");
  signal_stages(state_->pex, SIGTERM);
  signal_stages(state_->pex, SIGCONT);
}

void pipeline::kill() {
  if (state_ == nullptr) out_of_order("kill() on a moved-from pipeline");
  signal_stages(state_->pex, SIGKILL);
}

void pipeline::set_stop_grace(std::chrono::milliseconds grace) {
  if (state_ == nullptr) out_of_order("set_stop_grace() on a moved-from pipeline");
  if (grace.count() < 0) throw std::invalid_argument("a negative stop grace");
  pex_set_stop_grace(state_->pex, milliseconds_up_to_int(grace));
}

std::vector<stage_time> pipeline::times() {
  if (state_ == nullptr) out_of_order("times() on a moved-from pipeline");
  if (!has(state_->flags, pipeline_flags::time_stages))
    out_of_order("times() without pipeline_flags::time_stages");
  wait();
  std::vector<pex_stage_time> raw(state_->stages);
  if (raw.empty()) return {};
  if (!pex_get_times(state_->pex, static_cast<int>(raw.size()), raw.data()))
    out_of_order("times() of stages that were not timed");
  std::vector<stage_time> times;
  times.reserve(raw.size());
  for (const pex_stage_time& t : raw) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    times.push_back({seconds(t.user_sec) + microseconds(t.user_usec),
                     seconds(t.system_sec) + microseconds(t.system_usec)});
  }
  return times;
}

}  // namespace tov
