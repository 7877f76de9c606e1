// The C++ face of the process library, over the C-style API of pex.h only:
// wait statuses decoded, argument vectors of strings, pipelines owned by an
// object, a program's pipes served at once, failures thrown.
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

namespace tov {

static_assert(static_cast<int>(stage_flags::final_stage | stage_flags::merge_stderr |
                               stage_flags::append_stdout | stage_flags::append_stderr) ==
                  (PEX_FINAL_STAGE | PEX_MERGE_STDERR | PEX_APPEND_STDOUT | PEX_APPEND_STDERR),
              "the stage flags pass through to pex_run unchanged");

namespace {

// The name at the head of a child's own message when it cannot report a
// failed start to its parent: this program's.
const char* own_program_name() {
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "tov";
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

// The stage flags of one program run alone.
stage_flags run_flags(const run_options& options, bool final) {
  stage_flags flags = final ? stage_flags::final_stage : stage_flags::none;
  if (options.merge_stderr) flags |= stage_flags::merge_stderr;
  if (options.append_stdout) flags |= stage_flags::append_stdout;
  if (options.append_stderr) flags |= stage_flags::append_stderr;
  return flags;
}

struct pex_release {
  void operator()(pex_pipeline* pex) const noexcept { pex_free(pex); }
};
using owned_pex = std::unique_ptr<pex_pipeline, pex_release>;

struct stream_close {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
using owned_stream = std::unique_ptr<std::FILE, stream_close>;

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
      fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(large_size));
    }
    return true;
  }

 private:
  static constexpr std::size_t large_size = std::size_t{1} << 20;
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

// Writes `input` into `in` (closed after it, or when the program stops
// reading) while it reads `out_fd` into `out` and `err_fd` into `err` to
// their ends (-1: none), each as soon as it is ready, so that the program
// never waits on a full pipe of ours.
void exchange(owned_stream& in, std::string_view input, int out_fd, std::string& out, int err_fd,
              std::string& err) {
  std::size_t done = 0;
  int in_fd = in ? fileno(in.get()) : -1;
  std::optional<sigpipe_blocked> quiet;
  if (in_fd >= 0) quiet.emplace();
  auto input_done = [&] {
    in.reset();
    in_fd = -1;
  };
  if (in_fd >= 0 && input.empty()) input_done();

  pipe_reader out_reader(out_fd);
  pipe_reader err_reader(err_fd);
  // One pipe alone needs no poll.
  if (in_fd < 0 && err_fd < 0) {
    if (out_fd >= 0)
      while (out_reader.read_some(out)) {
      }
    return;
  }
  if (in_fd >= 0 && out_fd < 0 && err_fd < 0) {
    while (done < input.size())
      if (!write_some(in_fd, input, done)) break;
    input_done();
    return;
  }

  if (in_fd >= 0) {
    const int status = fcntl(in_fd, F_GETFL);
    if (status < 0 || fcntl(in_fd, F_SETFL, status | O_NONBLOCK) < 0)
      throw_errno(errno, "cannot set up the program's input pipe");
  }
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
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
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot wait for the program's pipes");
    }
    if (in_poll != nullptr && in_poll->revents != 0)
      if (!write_some(in_fd, input, done) || done == input.size()) input_done();
    if (out_poll != nullptr && out_poll->revents != 0 && !out_reader.read_some(out)) out_fd = -1;
    if (err_poll != nullptr && err_poll->revents != 0 && !err_reader.read_some(err)) err_fd = -1;
  }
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
  const stage_start stage(argv, run_flags(options, what == collect::nothing), options.stdout_file,
                          options.stderr_file, options.environment, options.working_directory);
  const bool piped = what != collect::nothing || options.input.has_value();
  const bool errors_piped =
      what == collect::output_and_errors && !options.merge_stderr && options.stderr_file.empty();

  // Release ends the child on every way out, also by an exception.
  owned_pex pex(pex_init(piped ? PEX_PREFER_PIPES : 0, own_program_name(), nullptr));
  owned_stream in;
  if (options.input) {
    in.reset(pex_input_pipe(pex.get(), 1));
    if (!in) throw_errno(errno, "cannot make the input pipe of \"" + argv[0] + "\"");
  }
  stage.start(pex.get(), errors_piped ? PEX_STDERR_TO_PIPE : 0);

  output_result result{exit_status(0), {}, {}};
  int out_fd = -1;
  int err_fd = -1;
  if (what != collect::nothing) {
    std::FILE* stream = pex_read_output(pex.get(), 1);
    if (stream == nullptr) throw_errno(errno, "cannot read the output of \"" + argv[0] + "\"");
    out_fd = fileno(stream);
  }
  if (errors_piped) {
    std::FILE* stream = pex_read_err(pex.get(), 1);
    if (stream == nullptr)
      throw_errno(errno, "cannot read the error output of \"" + argv[0] + "\"");
    err_fd = fileno(stream);
  }
  if (in || out_fd >= 0)
    exchange(in, options.input ? std::string_view(*options.input) : std::string_view(), out_fd,
             result.out, err_fd, result.err);

  int status = 0;
  errno = 0;
  if (!pex_get_status(pex.get(), 1, &status))
    throw_errno(errno, "cannot wait for \"" + argv[0] + "\"");
  result.status = exit_status(status);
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

// A time of at least 0 ms as the int of the layer beneath (about 24 days at
// most).
int milliseconds_up_to_int(std::chrono::milliseconds time) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(time.count(), INT_MAX));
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
  const stage_start stage(argv, options.flags, options.stdout_file, options.stderr_file,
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

// Everything until end of file.
std::string read_all(std::FILE* stream) {
  std::string content;
  pipe_reader reader(fileno(stream));
  while (reader.read_some(content)) {
  }
  return content;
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
  std::FILE* stream = pex_read_output(s.pex, 1);
  if (stream == nullptr) throw_errno(errno, "cannot read the pipeline's output");
  return read_all(stream);
}

std::vector<exit_status> pipeline::wait() {
  if (state_ == nullptr) out_of_order("wait() on a moved-from pipeline");
  state& s = *state_;
  // Output nobody is going to read would keep the last stage blocked on a
  // full pipe; it is read and dropped. In temporary_files mode it sits in a
  // file and blocks nothing.
  if (s.now == state::phase::open && s.stages > 0 && s.how == joint::pipes) {
    s.now = state::phase::read;
    if (std::FILE* stream = pex_read_output(s.pex, 1)) {
      char buffer[65536];
      while (std::fread(buffer, 1, sizeof buffer, stream) > 0) {
      }
    }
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

void pipeline::terminate() {
  if (state_ == nullptr) out_of_order("terminate() on a moved-from pipeline");
  pex_signal(state_->pex, SIGTERM);
  pex_signal(state_->pex, SIGCONT);
}

void pipeline::kill() {
  if (state_ == nullptr) out_of_order("kill() on a moved-from pipeline");
  pex_signal(state_->pex, SIGKILL);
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
