// The C++ face of the process library, over the C-style API of pex.h only:
// wait statuses decoded, argument vectors of strings, pipelines owned by an
// object, failures thrown.
#include "pex/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "support/tempfile.h"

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

// The checked file names and flags of one stage.
struct redirections {
  const char* outname = nullptr;
  const char* errname = nullptr;
  int flags = PEX_PATH_SEARCH;
};

redirections redirect(stage_flags flags, const std::string& stdout_file,
                      const std::string& stderr_file) {
  check_text(stdout_file, "stdout_file");
  check_text(stderr_file, "stderr_file");
  if (has(flags, stage_flags::merge_stderr) && !stderr_file.empty())
    throw std::invalid_argument("stderr_file and merge_stderr together");
  if (has(flags, stage_flags::append_stdout) && stdout_file.empty())
    throw std::invalid_argument("append_stdout without stdout_file");
  if (has(flags, stage_flags::append_stderr) && stderr_file.empty())
    throw std::invalid_argument("append_stderr without stderr_file");
  redirections r;
  if (!stdout_file.empty()) {
    flags |= stage_flags::final_stage;
    r.outname = stdout_file.c_str();
  }
  if (!stderr_file.empty()) r.errname = stderr_file.c_str();
  r.flags |= static_cast<int>(flags);
  return r;
}

stage_flags run_flags(const run_options& options) {
  stage_flags flags = stage_flags::final_stage;
  if (options.merge_stderr) flags |= stage_flags::merge_stderr;
  if (options.append_stdout) flags |= stage_flags::append_stdout;
  if (options.append_stderr) flags |= stage_flags::append_stderr;
  return flags;
}

[[noreturn]] void throw_errno(int error_number, const std::string& what) {
  throw std::system_error(error_number, std::generic_category(), what);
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

start_error::start_error(std::string program, std::string call, int error_number)
    : std::system_error(error_number, std::generic_category()),
      program_(std::move(program)),
      call_(std::move(call)) {
  what_ = "cannot start \"" + program_ + "\": " + call_;
  if (error_number != 0) what_ += ": " + code().message();
}

// --- run and capture ----------------------------------------------------------

exit_status run(const std::vector<std::string>& argv, const run_options& options) {
  check_argv(argv);
  const redirections r = redirect(run_flags(options), options.stdout_file, options.stderr_file);
  const std::optional<c_vector> environment = environment_vector(options.environment);
  const c_vector arguments(argv);

  // Nothing between creation and release throws.
  pex_pipeline* p = pex_init(0, own_program_name(), nullptr);
  int error_number = 0;
  const char* message = pex_run_in_environment(p, r.flags, arguments.get()[0], arguments.get(),
                                               environment ? environment->get() : nullptr,
                                               r.outname, r.errname, &error_number);
  int status = 0;
  bool waited = false;
  if (message == nullptr) {
    errno = 0;
    waited = pex_get_status(p, 1, &status) != 0;
    error_number = errno;
  }
  pex_free(p);
  if (message != nullptr) throw start_error(argv[0], message, error_number);
  if (!waited) throw_errno(error_number, "cannot wait for \"" + argv[0] + "\"");
  return exit_status(status);
}

run_result capture(const std::vector<std::string>& argv, const run_options& options) {
  if (!options.stdout_file.empty()) throw std::invalid_argument("capture with a stdout_file");
  if (options.append_stdout) throw std::invalid_argument("append_stdout without stdout_file");
  stage_options stage;
  stage.flags = run_flags(options) & (stage_flags::merge_stderr | stage_flags::append_stderr);
  stage.stderr_file = options.stderr_file;
  stage.environment = options.environment;
  pipeline p;
  p.add(argv, stage);
  std::string output = p.read_output();
  return {p.wait().front(), std::move(output)};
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

  state(joint joined_by, pipeline_flags given)
      : how(joined_by),
        flags(given),
        pex(pex_init(static_cast<int>(given) | (joined_by == joint::pipes ? PEX_PREFER_PIPES : 0),
                     own_program_name(), nullptr)) {}
  ~state() {
    // Ends and reaps the children not waited for, closes the streams.
    pex_free(pex);
    drop_input_file();
  }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  void drop_input_file() {
    if (!input_name.empty()) std::remove(input_name.c_str());
    input_name.clear();
  }

  const joint how;
  const pipeline_flags flags;
  pex_pipeline* const pex;
  phase now = phase::open;
  std::size_t stages = 0;
  bool has_input = false;
  // The file of input(); the pipeline beneath borrows this name until the
  // first stage has opened it.
  std::string input_name;
};

namespace {

[[noreturn]] void out_of_order(const char* what) {
  throw std::logic_error(std::string("tov::pipeline: ") + what);
}

}  // namespace

pipeline::pipeline() : pipeline(joint::pipes) {}

pipeline::pipeline(joint how, pipeline_flags flags) : state_(new state(how, flags)) {}

pipeline::~pipeline() {
  delete state_;
}

pipeline::pipeline(pipeline&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

pipeline& pipeline::operator=(pipeline&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

std::size_t pipeline::size() const {
  return state_ != nullptr ? state_->stages : 0;
}

pipeline& pipeline::input(std::string_view data) {
  if (state_ == nullptr) out_of_order("input() on a moved-from pipeline");
  state& s = *state_;
  if (s.now != state::phase::open || s.stages > 0 || s.has_input)
    out_of_order("input() after a stage or a second time");

  std::string name = std::string(choose_tmpdir()) + "tov-input-XXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) throw_errno(errno, "cannot create the input file " + name);
  close(fd);
  s.input_name = name;
  s.has_input = true;
  s.now = state::phase::failed;  // until the data is written

  // The stream belongs to the pipeline beneath: the first stage start closes
  // it, release does when no stage starts.
  std::FILE* stream = pex_input_file(s.pex, PEX_BINARY_STDOUT, s.input_name.c_str());
  if (stream == nullptr) throw_errno(errno, "cannot open the input file " + name);
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stream) != data.size())
    throw_errno(errno, "cannot write the input file " + name);
  if (std::fflush(stream) != 0) throw_errno(errno, "cannot write the input file " + name);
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
  check_argv(argv);
  const redirections r = redirect(options.flags, options.stdout_file, options.stderr_file);
  const std::optional<c_vector> environment = environment_vector(options.environment);
  const c_vector arguments(argv);

  int error_number = 0;
  const char* message = pex_run_in_environment(s.pex, r.flags, arguments.get()[0], arguments.get(),
                                               environment ? environment->get() : nullptr,
                                               r.outname, r.errname, &error_number);
  // The first stage has opened the input file (or failed): its name can go.
  if (s.stages == 0) s.drop_input_file();
  if (message != nullptr) {
    s.now = state::phase::failed;
    throw start_error(argv[0], message, error_number);
  }
  ++s.stages;
  if ((r.flags & PEX_FINAL_STAGE) != 0) s.now = state::phase::complete;
  return *this;
}

namespace {

// Everything until end of file.
std::string read_all(std::FILE* stream) {
  std::string content;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) content.append(buffer, n);
  if (std::ferror(stream)) throw_errno(errno, "cannot read the pipeline's output");
  return content;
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

  std::vector<int> raw(s.stages);
  errno = 0;
  if (!pex_get_status(s.pex, static_cast<int>(raw.size()), raw.data()))
    throw_errno(errno, "cannot wait for the pipeline's stages");
  std::vector<exit_status> statuses;
  statuses.reserve(raw.size());
  for (int status : raw) statuses.emplace_back(status);
  return statuses;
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
