// The C++ face of the process library: one program run to its exit status,
// and pipelines that own their children. A thin layer over the C-style API of
// pex.h, which stays as it is beneath; this header adds no POSIX header.
//
// What the layer does with the parts of the API beneath that do not carry
// over:
// - Programs: argv[0] is looked up along PATH when it holds no "/", else taken
//   as a path. With an environment given, the PATH of that environment is
//   searched (the C library's default path when it has none).
// - Bytes: there is no text or binary mode. Every file and pipe carries bytes
//   unchanged, and read_output() returns them as they came, NUL bytes
//   included. The binary hints beneath are not offered.
// - Error pipe: not offered. A caller that reads a stage's error output and
//   its standard output through two pipes, one after the other, deadlocks as
//   soon as the child fills the pipe not being read. A stage's error output
//   goes to the caller's standard error, to a file (stderr_file), or into its
//   standard output (merge_stderr), where read_output() sees it in order.
// - Input: the first stage reads the caller's standard input, or the bytes
//   given to pipeline::input(), which go through a temporary file of the
//   pipeline's own (deleted again), so that input of any size never blocks
//   the caller. An existing file as standard input is not offered: the
//   input file beneath is one the caller writes, which would cut it.
//
// Errors: a stage that cannot be set up or started throws start_error; a
// failed wait or read throws std::system_error; a call out of order (a stage
// after the final one, output read twice, a moved-from pipeline) throws
// std::logic_error; bad arguments (an empty argv, a NUL byte inside a string,
// options that contradict each other) throw std::invalid_argument before
// anything is started.
//
// Threads: a pipeline belongs to one thread. A start with an environment
// swaps the process's `environ` for the moment the child needs to take it, so
// no other thread may read the environment or start children meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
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
// `cannot start "nosuch": execvp: No such file or directory`.
class start_error : public std::system_error {
 public:
  start_error(std::string program, std::string call, int error_number);

  const std::string& program() const noexcept { return program_; }
  // The step or call that failed: "execvp", "open temporary output file", ...
  const std::string& call() const noexcept { return call_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string program_;
  std::string call_;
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
};

// Runs one program with the caller's standard input (and standard output and
// error unless redirected), waits for it and returns how it ended. Throws
// start_error when it cannot be started.
exit_status run(const std::vector<std::string>& argv, const run_options& options = {});

struct run_result {
  exit_status status;
  std::string output;
};

// Runs one program as run() does, and returns its standard output with its
// status (with merge_stderr, its error output too). stdout_file must be empty.
run_result capture(const std::vector<std::string>& argv, const run_options& options = {});

// --- pipelines --------------------------------------------------------------

struct stage_options {
  stage_flags flags = stage_flags::none;
  std::string stdout_file{};  // makes the stage the final one, writing into this file
  std::string stderr_file{};  // empty: the caller's standard error
  // The whole environment of the stage; unset: the caller's own.
  std::optional<std::vector<std::string>> environment{};
};

// A sequence of programs, each reading the output of the one before. The
// object owns its children: destroying it (or assigning over it) ends every
// stage not yet waited for with SIGTERM and reaps it (a stage that ignores
// SIGTERM is waited for), closes what it opened and deletes its temporary
// files. Move-only; a moved-from pipeline refuses every call but size().
//
// Order of use: input() (optional), add() for each stage; then either
// read_output() (the last stage not final) and wait(), or wait() alone. A
// stage whose output nobody reads does not block: wait() reads and drops it.
// After a start_error the pipeline takes no more stages; wait() still
// collects the stages that did start.
class pipeline {
 public:
  // pipes: all stages run at once, joined by pipes. temporary_files: each
  // stage writes a file that the next one reads, and starts only once the
  // stages before it have ended.
  enum class joint { pipes, temporary_files };

  pipeline();
  explicit pipeline(joint how, pipeline_flags flags = pipeline_flags::none);
  ~pipeline();
  pipeline(pipeline&& other) noexcept;
  pipeline& operator=(pipeline&& other) noexcept;
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  // The first stage's standard input; once, before the first stage.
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

  // Processor times of each stage, after waiting as wait() does. Needs
  // pipeline_flags::time_stages.
  std::vector<stage_time> times();

  // Stages started so far.
  std::size_t size() const;

 private:
  struct state;
  state* state_;
};

}  // namespace tov
