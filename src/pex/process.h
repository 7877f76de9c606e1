// The C++ face of the process library: one program run to its exit status
// (its output captured, or its output and error output apart), a builder
// (command) and a handle (child) for a program that runs while the caller
// writes its input and reads its output, and pipelines that own their
// children and give the caller a handle on them while they run. A layer over
// the C-style API of pex.h, from which it takes its children, pipes and files
// as descriptors; it reads, writes and polls those itself (POSIX calls), and
// this header adds no POSIX header.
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
//   (with poll), so that neither pipe can fill and block the child. A child
//   hands out its error pipe (stderr_pipe()); a caller that reads two pipes
//   one after the other deadlocks as soon as the child fills the one not
//   being read, which wait_with_output() avoids.
// - Input: a pipeline's first stage reads the caller's standard input, or the
//   bytes given to pipeline::input(), which go through a temporary file that
//   the pipeline beneath makes, writes through the descriptor that made it,
//   and deletes at release; input of any size never blocks the caller. For
//   run(), capture() and output(), run_options::input is written into a pipe
//   while the output is read; run_options::input_file and stdio::file() give
//   an existing file, opened read-only (never created or cut).
//
// Errors: a stage that cannot be set up or started throws start_error; a
// program that runs past its time limit throws timeout_error; a failed wait,
// read, write or signal throws std::system_error; a call out of order (a
// stage after the final one, output read twice, a moved-from object) throws
// std::logic_error; bad arguments (an empty argv, a NUL byte inside a string,
// an environment entry without a name, options that contradict each other)
// throw std::invalid_argument before anything is started.
//
// Threads: a pipeline or a child belongs to one thread at a time; separate
// ones may be used by separate threads at once, and a command may be shared
// by threads that only start it. An environment given for a stage goes to
// the child's exec as it is; the caller's own environment is never changed,
// and a working directory is entered by the child alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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
  // The stages that run at once form one new process group, as a shell job
  // does: terminate(), kill() and the destructor's stop reach every process
  // in it, grandchildren included, while a stage has not been waited for.
  // A group is not the terminal's foreground group: a stage that reads the
  // terminal is stopped by it.
  process_group = PEX_PROCESS_GROUP,
};

// Stage flags, in stage_options.
enum class stage_flags : int {
  none = 0,
  final_stage = PEX_FINAL_STAGE,      // the last stage: its output goes to stdout_file, or
                                      // else to the caller's standard output
  merge_stderr = PEX_MERGE_STDERR,    // error output into the standard output
  append_stdout = PEX_APPEND_STDOUT,  // append to stdout_file instead of cutting it
  append_stderr = PEX_APPEND_STDERR,  // append to stderr_file instead of cutting it
  // Linux: the stage is killed (SIGKILL) when the thread that started it
  // ends, and does not start its program if the calling process is gone.
  die_with_parent = PEX_DIE_WITH_PARENT,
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
  // Exited with 0.
  constexpr exit_status() = default;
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
  int raw_ = 0;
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
// working directory that cannot be entered, or a standard input file that
// cannot be opened,
// `cannot start "make": chdir "build": No such file or directory`,
// `cannot start "sort": open "in.txt": No such file or directory`.
class start_error : public std::system_error {
 public:
  start_error(std::string program, std::string call, int error_number, std::string path = {});

  const std::string& program() const noexcept { return program_; }
  // The step or call that failed: "execvp", "chdir", "open temporary output
  // file", ...
  const std::string& call() const noexcept { return call_; }
  // The directory or file that call() was about ("chdir", "open"); else
  // empty.
  const std::string& path() const noexcept { return path_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string program_;
  std::string call_;
  std::string path_;
  std::string what_;
};

// The time limit of a program ran out. It was stopped as the destructor of
// a child stops one (SIGTERM and SIGCONT, to its group when it has one of
// its own, then SIGKILL after the stop grace); code() is
// std::errc::timed_out, and what() reads
// `"sleep" ran past its time limit of 300 ms: killed by signal 15 (Terminated)`.
class timeout_error : public std::system_error {
 public:
  timeout_error(std::string program, std::chrono::milliseconds limit, exit_status status,
                std::string out, std::string err);

  const std::string& program() const noexcept { return program_; }
  std::chrono::milliseconds limit() const noexcept { return limit_; }
  // How the program ended once stopped.
  exit_status status() const noexcept { return status_; }
  // What it wrote before it was stopped, on the pipes that were read.
  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
  exit_status status_;
  std::string out_;
  std::string err_;
  std::string what_;
};

// How long a child or pipeline that is being stopped gets after SIGTERM
// before SIGKILL, unless set otherwise.
inline constexpr std::chrono::milliseconds default_stop_grace{PEX_DEFAULT_STOP_GRACE_MS};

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
  // An existing file as the program's standard input, opened read-only
  // before the start: it is never created, cut or written. Not with input.
  std::string input_file{};
  // How long the program may run. Past it the program (or its group, with
  // new_process_group) gets SIGTERM and SIGCONT, then SIGKILL after the stop
  // grace, and run(), capture() and output() throw timeout_error with what
  // was read. A pipe that a grandchild keeps open is read until the grace
  // after the program's end at most, then let go. Unset: no limit.
  std::optional<std::chrono::milliseconds> timeout{};
  // The program leads a new process group: a timeout stops the whole group.
  bool new_process_group = false;
  // Linux: the program is killed when the calling thread ends.
  bool die_with_parent = false;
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
  // As the stage flags of the same names, and as in run_options.
  bool merge_stderr = false;
  bool append_stdout = false;
  bool append_stderr = false;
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
// stage whose output nobody reads does not block: wait() reads and drops it,
// until every stage has ended; then it stops reading, so that a grandchild
// that keeps the pipe open (`sh -c 'sleep 5 & echo started'`) does not
// delay it.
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
  static constexpr std::chrono::milliseconds default_stop_grace = tov::default_stop_grace;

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
  // The first stage reads the existing file `path`, opened read-only now
  // (never created, cut or written); once, before the first stage, instead
  // of input(). A file that cannot be opened throws std::system_error.
  pipeline& input_file(const std::string& path);

  // Starts a stage; its standard input is the previous stage's output (the
  // first stage's, the caller's standard input or input()).
  pipeline& add(std::vector<std::string> argv);
  pipeline& add(std::vector<std::string> argv, const stage_options& options);

  // Reads the last stage's output to its end; once. In temporary_files mode
  // this waits for every stage first.
  std::string read_output();

  // Waits for every stage and returns how each ended, in order (reading and
  // dropping output nobody read, see above). May be called again; no stage
  // can be added afterwards.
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
  // waited for (with pipeline_flags::process_group, to the group): a
  // stopped stage goes on and sees the SIGTERM. Does not wait. A stage that
  // has ended already is no error; a signal the system refuses throws
  // std::system_error.
  void terminate();
  // SIGKILL, likewise.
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

// --- a program while it runs -------------------------------------------------

// Where one standard stream of a child goes.
class stdio {
 public:
  enum class kind { inherit, null, piped, file };

  // The caller's own stream (the default).
  static stdio inherit() { return stdio(kind::inherit); }
  // The null device.
  static stdio null() { return stdio(kind::null); }
  // A pipe whose other end the caller writes (standard input) or reads
  // (standard output and error), through the child's child_pipe.
  static stdio piped() { return stdio(kind::piped); }
  // A file, opened by the caller before the start. As standard input it
  // must exist and is opened read-only: never created, cut or written. As
  // standard output or error it is created or cut (appended to, with
  // `append`).
  static stdio file(std::string path, bool append = false) {
    stdio s(kind::file);
    s.path_ = std::move(path);
    s.append_ = append;
    return s;
  }

  kind what() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }
  bool append() const noexcept { return append_; }

 private:
  explicit stdio(kind k) : kind_(k) {}
  kind kind_;
  std::string path_;
  bool append_ = false;
};

// The caller's end of a piped stream of a child. Move-only; it closes its
// descriptor when destroyed. A moved-from or closed pipe refuses reads and
// writes (std::logic_error).
class child_pipe {
 public:
  child_pipe() noexcept = default;
  // Takes over `fd`, open for reading or for writing.
  explicit child_pipe(int fd) noexcept : fd_(fd) {}
  ~child_pipe();
  child_pipe(child_pipe&& other) noexcept;
  child_pipe& operator=(child_pipe&& other) noexcept;
  child_pipe(const child_pipe&) = delete;
  child_pipe& operator=(const child_pipe&) = delete;

  // Writes all of `bytes`, blocking while the pipe is full; returns how many
  // (all of them). A child that has closed its end makes it throw
  // std::system_error (EPIPE); no SIGPIPE reaches the caller.
  std::size_t write(std::string_view bytes);
  // Reads what the pipe has, up to `size` bytes, blocking until at least one
  // byte has come; 0 at the end of the stream (or with a size of 0).
  std::size_t read_some(char* buffer, std::size_t size);
  // Everything up to the end of the stream.
  std::string read_all();
  // Closes the caller's end: the child's standard input sees its end; a
  // child that writes more into a closed output pipe gets SIGPIPE.
  void close() noexcept;
  // The descriptor, for poll or epoll; -1 once closed.
  int native_handle() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::size_t read_total_ = 0;
};

// A started program. Move-only; a moved-from child refuses every call
// (std::logic_error) but id(), which gives -1.
//
// The destructor (and assigning over a child) ends a child that still runs
// and reaps it, as ~pipeline does: its pipes are closed, then it receives
// SIGTERM and SIGCONT (its group, when it leads one), and SIGKILL if it has
// not ended after the stop grace; it is then reaped, so no zombie and no
// orphan is left. Rust's Child leaves a dropped child running and unreaped;
// here the object owns the process, as a pipeline owns its stages, so that
// an exception that unwinds past a child cannot leave a program running
// unseen. A program meant to outlive the caller is started by a program
// that detaches it (setsid, nohup), not left behind by this object.
class child {
 public:
  ~child();
  child(child&& other) noexcept;
  child& operator=(child&& other) noexcept;
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // The process id; it names the child until it has been waited for.
  int id() const noexcept;
  // The caller's ends of the piped streams; std::logic_error unless that
  // stream was set to stdio::piped().
  child_pipe& stdin_pipe();
  child_pipe& stdout_pipe();
  child_pipe& stderr_pipe();

  // Closes stdin_pipe() (so that a child reading its input sees the end),
  // then waits for the child to end. Output pipes are not read: a child that
  // fills one nobody reads blocks, and so does this call; read them first,
  // or use wait_with_output(). May be called again.
  exit_status wait();
  // How the child ended, if it has; never blocks.
  std::optional<exit_status> try_wait();
  // The same, waiting at most `limit` (negative: no limit).
  std::optional<exit_status> wait_for(std::chrono::milliseconds limit);
  // Closes stdin_pipe(), reads the piped standard output and error at once
  // to their ends, and waits. A stream that was not piped is empty.
  output_result wait_with_output();

  // SIGTERM, then SIGCONT (to the group, when the child leads a new one).
  // Does not wait. A child that has ended is no error; a signal the system
  // refuses throws std::system_error.
  void terminate();
  // SIGKILL, likewise.
  void kill();

  struct state;  // the implementation's own

 private:
  friend class command;
  explicit child(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

// How to start a program: a builder whose setters return *this, and three
// ways to start it. A command is a plain value (copyable) and is not changed
// by starting it; it may be started any number of times.
class command {
 public:
  // `program` is also argv[0]; a bare name is looked up along PATH (of the
  // environment the program receives).
  explicit command(std::string program);

  command& arg(std::string a);
  command& args(std::vector<std::string> a);
  // The program's environment is the caller's at the start, changed by
  // env() (set, replacing an entry of that name) and env_remove(), in the
  // order they were called; after env_clear() it starts empty. A name that
  // is empty or holds "=", or a NUL byte in a name or value, throws
  // std::invalid_argument here.
  command& env(std::string name, std::string value);
  command& env_remove(std::string name);
  command& env_clear();
  // The directory the program starts in (entered by the child alone).
  command& current_dir(std::string directory);
  // Where each standard stream goes; stdio::inherit() unless set (for
  // output(): standard output and error piped unless set).
  command& stdin_from(stdio s);
  command& stdout_to(stdio s);
  command& stderr_to(stdio s);
  // Error output into wherever standard output goes, in order.
  command& stderr_to_stdout();
  // The program leads a new process group: terminate(), kill(), timeouts
  // and the destructor's stop reach every process in it.
  command& new_process_group();
  // Linux: the program is killed when the calling thread ends.
  command& die_with_parent();
  // The time limit of status() and output(), as run_options::timeout.
  command& timeout(std::chrono::milliseconds limit);
  // How long a child being stopped (by a timeout, or by the destructor)
  // gets after SIGTERM before SIGKILL; default_stop_grace unless set.
  command& stop_grace(std::chrono::milliseconds grace);

  // Starts the program and hands it over. Throws start_error when it cannot
  // start.
  child spawn() const;
  // Starts the program and waits for it; a piped standard input is closed at
  // once, and piped output is read and dropped.
  exit_status status() const;
  // Starts the program and returns its standard output and error output
  // (each piped unless set otherwise) with its status, both pipes read at
  // once.
  output_result output() const;

 private:
  child start(bool pipe_outputs) const;
  std::vector<std::string> argv_;
  bool env_cleared_ = false;
  // In call order: a value sets the name, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::string directory_;
  std::optional<stdio> stdin_, stdout_, stderr_;
  bool stderr_to_stdout_ = false;
  bool new_group_ = false;
  bool die_with_parent_ = false;
  std::optional<std::chrono::milliseconds> timeout_;
  std::chrono::milliseconds stop_grace_ = default_stop_grace;
};

}  // namespace tov
