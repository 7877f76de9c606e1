// Helpers shared by the tests: scratch directories, files, running a program
// with a given environment and captured output, sending signals, and the
// helper child's scripts and argument logs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tov::test {

// A fresh directory under TMPDIR (or /tmp), removed with its content at the end.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void make_dirs(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::string read_file(const std::string& path);
void copy_file(const std::string& from, const std::string& to, int mode = 0755);
void symlink_to(const std::string& target, const std::string& link);
bool exists(const std::string& path);

struct run_result {
  int status = -1;  // raw wait status
  std::string out;
  std::string err;
  int exit_code() const;    // -1 when it did not exit
  int term_signal() const;  // 0 when it was not killed
};

// How to start a program (see `started`).
struct start_options {
  std::vector<std::string> argv;  // may be empty: the program then gets no arguments at all
  std::vector<std::string> env;   // exactly its environment
  // The file started; empty: argv[0], a bare name looked up along env's PATH
  // (without one, /bin:/usr/bin) as execvp does (an empty entry is the
  // working directory, the test's own), and started as it is when no entry
  // holds it.
  std::string program;
  std::string cwd;          // empty: the current directory
  std::string input;        // standard input
  int stdout_fd = -1;       // handed over as standard output instead of a capture file
  std::vector<int> closed;  // standard descriptors the program starts without
  std::vector<int>
      inherited;  // further descriptors (3 or higher) it inherits, on its standard input's file
  rlim_t data_limit = RLIM_INFINITY;
  bool as_nobody = false;    // user and group 65534, no supplementary groups
  std::vector<int> blocked;  // signals blocked in the mask it starts with
  // In a process group of its own, so that it and everything it starts can
  // be ended at once (and without core dumps): for anything that could start
  // a chain of processes.
  bool own_group = false;
  double timeout_seconds = 60;
};

// A started program: only descriptors 0, 1 and 2 open (less `closed`, plus
// `inherited`), the signal mask empty (but for `blocked`) and the dispositions a test runner may
// change (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD) at their
// defaults, standard output and error captured in files. An exec that fails
// gives exit status 127 and "launch: execve: <error text>\n" on standard
// error. The destructor kills what still runs (the whole group with
// `own_group`) and reaps it.
class started {
 public:
  explicit started(const start_options& options);
  ~started();
  started(const started&) = delete;
  started& operator=(const started&) = delete;

  int pid() const { return pid_; }
  bool running();  // false once it ended (and was reaped)
  // Waits for the end; at the deadline (the options' when negative) kills
  // it (its group) and fails the test.
  run_result wait(double timeout_seconds = -1);

 private:
  start_options options_;
  scratch_dir io_;
  int pid_ = -1;
  int status_ = -1;
  bool waited_ = false;
};

// Runs a program to its end: started(o).wait().
run_result launch(const start_options& options);
// True when the run failed at the exec.
bool failed_to_start(const run_result& r);

// Runs argv[0] (a bare name found as start_options finds it) with exactly
// `env` as its environment, `input` on standard input, in directory `cwd`
// (empty: the current one). Kills it after `timeout_seconds` and fails the
// test then.
run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& input = "", const std::string& cwd = "",
               int timeout_seconds = 60);

// A program started in a process group of its own (start_options::own_group),
// with empty standard input. `program` is the file started (argv[0] when
// empty), as it stands.
class group_process : public started {
 public:
  group_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& cwd = "", int stdout_fd = -1, const std::string& program = "");
};

// What a signal goes to: the one process, or the process group it leads.
enum class signal_target { process, group };

// The one way the tests send a signal. kill(2) reads a pid of 0 as the
// caller's own process group and -1 as every process the caller may signal
// (as root, every process of the machine), so a pid that is not > 0 is a
// fatal failure here and nothing is sent. Check it where it is called:
// ASSERT_NO_FATAL_FAILURE(send_signal(pid, SIGKILL)).
// send_signal also fails fatally when kill fails (the process is gone).
void send_signal(pid_t pid, int signal_number, signal_target target = signal_target::process);
// The same for cleanup, where the process may have ended already: true when
// the signal was sent.
bool signal_if_running(pid_t pid, int signal_number, signal_target target = signal_target::process);

// A program of the system found along the test's own PATH, as start_options
// finds a bare name; empty when missing.
std::string system_program(const std::string& name);

// True once the process has ended (gone, or a zombie nobody reaped yet). A
// pid that is not > 0 is a fatal failure (and true).
bool process_gone(int pid);

// The helper child (tests/common/test_child.cpp) as a stand-in for a tool:
// the TOV_TEST_CHILD value that makes it run `actions` in order
// ("|out|two words|exit|3"). No action may hold a "|".
std::string child_script(const std::vector<std::string>& actions);

// The argument vectors that the helper child's `log` action appended to a
// file, one per run, in the order of the runs; empty when the file is missing.
// A run's end is told from an argument that begins with a newline only when
// the log is known to hold one run (`one_run`, which fails the test if not).
std::vector<std::vector<std::string>> read_argv_log(const std::string& path, bool one_run = false);
// The one run of such a log; empty when there was none.
std::vector<std::string> read_one_argv_log(const std::string& path);

// The current environment minus the named variables, plus the given ones.
std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& unset = {});

}  // namespace tov::test
