// The wrapper driver shared by tov-ar, tov-ranlib and tov-nm: everything from
// the command line to the tool's argument vector, and the run of the tool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "search/prefix_list.h"

namespace tov::driver {

// Build-time settings, fixed per deliverable. Directory settings end in "/".
struct settings {
  const char* build_target_triple;
  const char* build_target_version;
  const char* install_bindir;
  const char* install_libdir;
  const char* install_libexecdir;
  const char* tooldir_offset;
  const char* lto_plugin_file;
  const char* wrapper_name;
  const char* wrapped_tool;
  bool dash_first_argument;
};

// The settings this program was built with.
const settings& built_settings();

// Written by every deliverable alike, naming tov-ar and ar.
inline constexpr char usage_text[] = "Usage: tov-ar [-B prefix] ar arguments ...\n";

// Takes the first argument that begins with "-B" out of argv (elements 1 on),
// with its value: the rest of the element, or the next element. Shifts the
// later elements and the terminating null forward and lowers *argc.
// Returns 1 and sets *value (null when there is no option), or 0 when "-B"
// is the last argument and has no value.
int take_b_option(int* argc, char** argv, const char** value);

// The prefix a "-B" value stands for: the value with "/" added unless it
// already ends in one; an empty value stands for the working directory, "./",
// so that what is found there is named by a path and never looked up again.
const char* b_option_prefix(const char* value);

// The archiver's first argument gets a dash unless it already begins with "-"
// or is a response file ("@file"), which the tool reads itself.
void apply_dash_rule(int argc, char** argv);

// The tool's argument vector: tool, "--plugin", plugin, argv[1..argc-1], null.
char** make_tool_arguments(int argc, char* const* argv, const char* tool, const char* plugin);

// Set in the tool's environment; a wrapper that finds it set (not empty) was
// started, directly or not, by a wrapper's tool, and refuses to go on (a tool
// that is, or calls, a wrapper would otherwise start wrappers without end).
inline constexpr char depth_variable[] = "TOV_WRAPPER_DEPTH";

// Where the running program is, as far as it can be told.
struct program_place {
  // The canonical path to locate the installation from (as far as it
  // exists), or null when none is known: the configured directories then
  // apply unchanged.
  const char* path;
  // The running program's file, for telling a candidate tool apart from it.
  bool self_known;
  struct stat self;
};

// The path is `exec_prefix` (TOV_EXEC_PREFIX, when set and not empty)
// followed by the wrapper's name; else the absolute path that the link
// `running` (normally /proc/self/exe) holds, when it names an existing file;
// else, only then, argv0 when it leads to a program (a path with "/" taken as
// it stands, a bare name along PATH, an empty entry standing for the working
// directory); else null. The running program's file (`self`) comes from the
// same two, the kernel's first. Links and "." and ".." steps are resolved
// (a path that does not exist stays as it is). A bare name that PATH does not
// hold, or an empty or missing argv0, never makes the installation relative
// to the working directory.
program_place locate_program(const settings& s, const char* argv0, const char* running,
                             const char* exec_prefix);

// What the tool is run with.
struct tool_run {
  const char* tool_path;
  char** arguments;
  char** environment;  // the wrapper's own plus the depth marker; null: the wrapper's
};

// Everything before the run: the recursion marker, the program's own place,
// the two search lists, the "-B" option, the lookups (passing over
// candidates that are no regular files, and the wrapper itself as the tool),
// the dash rule, the argument vector and the tool's environment.
// Returns 0 with *run filled, or writes the message and returns the exit
// status (1). argv is changed in place.
int prepare_tool_run(const settings& s, int argc, char** argv, tool_run* run);

// The driver's process calls, the one seam between the wrapper's steps and
// the process library: run_tool starts the tool, learns its pid, waits for it
// and releases it through such a table. The wrappers use tool_process_pex,
// over the public calls of pex.h; the driver's tests give a table that
// records each call and starts a stand-in tool of their own.
struct tool_process;  // what a start hands back, opaque to run_tool
struct tool_process_ops {
  // Starts `run` (its path, arguments and environment) with the wrapper's own
  // standard streams and the stage flags `stage_flags`, as the one stage of a
  // pipeline named `program_name`. Returns the handle, which `release` takes
  // whether or not the tool started; *message is null once the tool runs,
  // else the failed step's static message, with the error number in
  // *error_number.
  tool_process* (*start)(const tool_run& run, const char* program_name, int stage_flags,
                         const char** message, int* error_number);
  // The running tool's process id.
  pid_t (*pid)(tool_process* process);
  // Waits for the tool to end and reaps it: 1 with its wait status in
  // *status, or 0 when the wait failed.
  int (*wait)(tool_process* process, int* status);
  // Releases the handle and what it holds (a tool not waited for is ended
  // and reaped first).
  void (*release)(tool_process* process);
};

// The wrappers' table: pex_init, pex_run_in_environment, pex_get_pids,
// pex_get_status and pex_free.
extern const tool_process_ops tool_process_pex;

// Runs the tool as the one stage of a pipeline, waits for it, and returns the
// wrapper's exit status, writing the error or signal line when there is one.
// While the tool runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT (those the caller
// did not ignore) are caught and passed on to it. A wrapper that received
// one, or whose tool a broken pipe ended, ends by that signal once the tool
// has ended (see wrapper_outcome), and returns only if that did not end it.
// Every process call goes through `ops`.
int run_tool(const tool_run& run, const tool_process_ops& ops = tool_process_pex);

// The wrapper's exit status for the tool's wait status: the exit code when it
// exited, else 1, with a line on standard error when a signal killed it.
int exit_status_for(const char* tool_path, int status);

// How the wrapper ends, given the tool's wait status and the signal it passed
// on to the tool (0: none). Stores in *end_signal the signal the wrapper must
// end itself by (0: none) and returns the exit status otherwise (and the one
// to use should raising that signal not end the process). A wrapper that
// passed a signal on ends by it; a tool ended by SIGPIPE makes the wrapper
// end by SIGPIPE, quietly; a tool ended by any other signal gets its line.
int wrapper_outcome(const char* tool_path, int status, int passed_signal, int* end_signal);

// Names the program for the out-of-memory report (argv[0], or the wrapper's
// name without one), then prepare_tool_run, then run_tool.
int wrapper_main(const settings& s, int argc, char** argv);

}  // namespace tov::driver
