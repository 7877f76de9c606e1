// The C++ face of the process library: one program run to its exit status
// (its output captured, or its output and error output apart), and pipelines
// that own their children and give the caller a handle on them while they
// run. A thin layer over the C-style API of pex.h, which stays as it is
// beneath; this header adds no POSIX header.
//
// What the layer does with the parts of the API beneath that do not carry
// over:
// - Programs: argv[0] is looked up along PATH when it holds no "/", else taken
//   as a path (relative to the stage's working directory when one is given).
//   With an environment given, the PATH of that environment is searched (the
//   C library's default path when it has none).
// - Bytes: there is no text or binary mode. Every file and pipe carries bytes
//   unchanged, and read_output() returns them as they came, NUL bytes
//   included. The binary hints beneath are not offered.
// - Error output: a stage's error output goes to the caller's standard error,
//   to a file (stderr_file), or into its standard output (merge_stderr),
//   where read_output() sees it in order. output() returns a program's
//   standard output and error output apart, read both at once as they come
//   (with poll), so that neither pipe can fill and block the child; the error
//   pipe beneath is not offered on its own, since a caller that reads two
//   pipes one after the other deadlocks as soon as the child fills the one
//   not being read.
// - Input: a pipeline's first stage reads the caller's standard input, or the
//   bytes given to pipeline::input(), which go through a temporary file that
//   the pipeline beneath makes, writes through the descriptor that made it,
//   and deletes at release; input of any size never blocks the caller. For
//   run(), capture() and output(), run_options::input is written into a pipe
//   while the output is read. An existing file as standard input is not
//   offered: the input file beneath is one the caller writes, which would cut
//   it.
//
// Errors: a stage that cannot be set up or started throws start_error; a
// failed wait or read throws std::system_error; a call out of order (a stage
// after the final one, output read twice, a moved-from pipeline) throws
// std::logic_error; bad arguments (an empty argv, a NUL byte inside a string,
// options that contradict each other) throw std::invalid_argument before
// anything is started.
//
// Threads: a pipeline belongs to one thread; separate pipelines may be used
// by separate threads at once. An environment given for a stage goes to the
// child's exec as it is; the caller's own environment is never changed, and
// a working directory is entered by the child alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pex.h"

namespace tov {

// --- flags ------------------------------------------------------------------

// Pipeline flags, given at construction. The joint between stages (pipes or
// temporary files) is pipeline::joint.
enum class pipeline_flags : int {
  none = 0,
  time_stages = PEX_TIME_STAGES,          // record each stage's CPU times, see times()
  keep_temporary_files = PEX_KEEP_TEMPS,  // leave the files between stages behind
};

// Stage flags, in stage_options.
enum class stage_flags : int {
  none = 0,
  final_stage = PEX_FINAL_STAGE,      // the last stage: its output goes to stdout_file, or
                                      // else to the caller's standard output
  merge_stderr = PEX_MERGE_STDERR,    // error output into the standard output
  append_stdout = PEX_APPEND_STDOUT,  // append to stdout_file instead of cutting it
  append_stderr = PEX_APPEND_STDERR,  // append to stderr_file instead of cutting it
};

template <class E>
inline constexpr bool is_process_flags = false;
template <>
inline constexpr bool is_process_flags<pipeline_flags> = true;
template <>
inline constexpr bool is_process_flags<stage_flags> = true;

template <class E>
requires is_process_flags<E>
constexpr E operator|(E a, E b) {
  return static_cast<E>(static_cast<int>(a) | static_cast<int>(b));
}
template <class E>
requires is_process_flags<E>
constexpr E operator&(E a, E b) {
  return static_cast<E>(static_cast<int>(a) & static_cast<int>(b));
}
template <class E>
requires is_process_flags<E>
constexpr E& operator|=(E& a, E b) {
  return a = a | b;
}
// True when `set` holds every flag of `flags`.
template <class E>
requires is_process_flags<E>
constexpr bool has(E set, E flags) {
  return (set & flags) == flags;
}

// --- results ----------------------------------------------------------------

// How a child ended, from its raw wait status.
class exit_status {
 public:
  explicit constexpr exit_status(int raw) : raw_(raw) {}

  bool exited() const;       // ended by exit
  int code() const;          // its exit code when exited(), else -1
  bool signaled() const;     // killed by a signal
  int signal() const;        // that signal when signaled(), else 0
  bool core_dumped() const;  // killed, and a core was dumped
  constexpr int raw() const { return raw_; }

  // Exited with code 0.
  explicit operator bool() const;

  // "exited with 3", "killed by signal 9 (Killed)", "killed by signal 11
  // (Segmentation fault), core dumped", "stopped by signal 19 (Stopped (signal))".
  std::string to_string() const;

  friend constexpr bool operator==(exit_status, exit_status) = default;

 private:
  int raw_;
};

std::ostream& operator<<(std::ostream& out, const exit_status& status);

// The processor times of one stage.
struct stage_time {
  std::chrono::microseconds user{};
  std::chrono::microseconds system{};
  friend bool operator==(const stage_time&, const stage_time&) = default;
};

// A stage could not be set up or started. code() is the C library's error
// number (0 when the step has none), in std::generic_category(); what() reads
// `cannot start "nosuch": execvp: No such file or directory`, or, for a
// working directory that cannot be entered,
// `cannot start "make": chdir "build": No such file or directory`.
class start_error : public std::system_error {
 public:
  start_error(std::string program, std::string call, int error_number, std::string path = {});

  const std::string& program() const noexcept { return program_; }
  // The step or call that failed: "execvp", "chdir", "open temporary output
  // file", ...
  const std::string& call() const noexcept { return call_; }
  // The directory that call() was about ("chdir"); else empty.
  const std::string& path() const noexcept { return path_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string program_;
  std::string call_;
  std::string path_;
  std::string what_;
};

// --- one program ------------------------------------------------------------

// The empty braces on the members keep designated initialisers such as
// {.stdout_file = name} free of GCC's missing-initializer warning.
struct run_options {
  // The whole environment of the program, "NAME=value" each; unset: the
  // caller's own.
  std::optional<std::vector<std::string>> environment{};
  std::string stdout_file{};   // empty: the caller's standard output
  std::string stderr_file{};   // empty: the caller's standard error
  bool merge_stderr = false;   // error output goes where the standard output goes
  bool append_stdout = false;  // append to stdout_file instead of cutting it
  bool append_stderr = false;  // append to stderr_file instead of cutting it
  // The directory the program starts in; empty: the caller's. A relative
  // program path is taken from it; stdout_file and stderr_file are opened by
  // the caller, from its own directory, before the program starts.
  std::string working_directory{};
  // The bytes of the program's standard input, written into a pipe while the
  // program runs (and while its output is read); the pipe is closed after
  // them, and a program that ends without reading them all is no error.
  // Unset: the caller's standard input.
  std::optional<std::string> input{};
};

// Runs one program with the caller's standard input (or options.input), and
// standard output and error unless redirected, waits for it and returns how
// it ended. Throws start_error when it cannot be started.
exit_status run(const std::vector<std::string>& argv, const run_options& options = {});

struct run_result {
  exit_status status;
  std::string output;
};

// Runs one program as run() does, and returns its standard output with its
// status (with merge_stderr, its error output too). stdout_file must be empty.
run_result capture(const std::vector<std::string>& argv, const run_options& options = {});

struct output_result {
  exit_status status;
  std::string out;  // the standard output
  std::string err;  // the error output; empty with stderr_file or merge_stderr
};

// Runs one program as run() does, and returns its standard output and its
// error output apart, with its status. Both pipes (and the input pipe, with
// options.input) are served at once as the child makes progress, so output
// of any size on either stream never blocks it. stdout_file must be empty.
output_result output(const std::vector<std::string>& argv, const run_options& options = {});

// --- pipelines --------------------------------------------------------------

struct stage_options {
  stage_flags flags = stage_flags::none;
  std::string stdout_file{};  // makes the stage the final one, writing into this file
  std::string stderr_file{};  // empty: the caller's standard error
  // The whole environment of the stage; unset: the caller's own.
  std::optional<std::vector<std::string>> environment{};
  // The directory the stage starts in, as run_options::working_directory.
  std::string working_directory{};
};

// A sequence of programs, each reading the output of the one before. The
// object owns its children: destroying it (or assigning over it) ends every
// stage not yet waited for and reaps it, closes what it opened and deletes
// its temporary files (unless pipeline_flags::keep_temporary_files). Ending a
// stage is bounded: it receives SIGTERM and SIGCONT (so that a stopped stage
// sees the SIGTERM too), and one that has not ended after the stop grace
// (set_stop_grace(), default_stop_grace unless set) receives SIGKILL; a stage
// that ignores SIGTERM or stays stopped delays its owner by the grace at
// most. Move-only; a moved-from pipeline refuses every call but size().
//
// Order of use: input() (optional), add() for each stage; then either
// read_output() (the last stage not final) and wait(), or wait() alone. A
// stage whose output nobody reads does not block: wait() reads and drops it.
// While the stages run, pids(), terminate(), kill(), try_wait() and
// wait_for() act on them. After a start_error the pipeline takes no more
// stages; wait() still collects the stages that did start.
class pipeline {
 public:
  // pipes: all stages run at once, joined by pipes. temporary_files: each
  // stage writes a file that the next one reads, and starts only once the
  // stages before it have ended.
  enum class joint { pipes, temporary_files };

  // How long destruction waits for a stage to end after SIGTERM before it
  // sends SIGKILL, unless set_stop_grace() says otherwise.
  static constexpr std::chrono::milliseconds default_stop_grace{PEX_DEFAULT_STOP_GRACE_MS};

  pipeline();
  explicit pipeline(joint how, pipeline_flags flags = pipeline_flags::none);
  ~pipeline();
  pipeline(pipeline&& other) noexcept;
  pipeline& operator=(pipeline&& other) noexcept;
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  // The first stage's standard input; once, before the first stage. With
  // pipeline_flags::keep_temporary_files its file is left behind too.
  pipeline& input(std::string_view data);

  // Starts a stage; its standard input is the previous stage's output (the
  // first stage's, the caller's standard input or input()).
  pipeline& add(std::vector<std::string> argv);
  pipeline& add(std::vector<std::string> argv, const stage_options& options);

  // Reads the last stage's output to its end; once. In temporary_files mode
  // this waits for every stage first.
  std::string read_output();

  // Waits for every stage and returns how each ended, in order. May be
  // called again; no stage can be added afterwards.
  std::vector<exit_status> wait();

  // How every stage ended, when every one has; else nothing. Never blocks,
  // and reads no output: a stage blocked on a full pipe that nobody reads
  // stays blocked (read_output() or wait() drain it). Once it has given the
  // statuses, no stage can be added.
  std::optional<std::vector<exit_status>> try_wait();
  // The same, waiting at most `timeout` for every stage to end; on a
  // time-out the stages go on as they were. A negative timeout waits as long
  // as it takes, a zero one is try_wait().
  std::optional<std::vector<exit_status>> wait_for(std::chrono::milliseconds timeout);

  // Process id of each started stage, in order; an id names the stage only
  // until the stage has been waited for.
  std::vector<int> pids() const;
  // SIGTERM, then SIGCONT, to every stage that still runs and has not been
  // waited for: a stopped stage goes on and sees the SIGTERM. Does not wait.
  void terminate();
  // SIGKILL to every stage that still runs and has not been waited for. Does
  // not wait.
  void kill();
  // How long destruction waits after SIGTERM before SIGKILL (zero: SIGKILL
  // at once).
  void set_stop_grace(std::chrono::milliseconds grace);

  // Processor times of each stage, after waiting as wait() does. Needs
  // pipeline_flags::time_stages.
  std::vector<stage_time> times();

  // Stages started so far.
  std::size_t size() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace tov
