// The wrapper driver: finds the target tool and the LTO plugin from where the
// installation sits now, and runs the tool with "--plugin" in front of the
// user's arguments. What it builds is kept until the process ends, soon after
// the tool: it frees only the buffers of a search that found nothing usable,
// and releases the tool's pipeline once the tool has been waited for.
#include "driver/driver.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"
#if TOV_HAVE_SYS_WAITID
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pex/pex.h"
#include "search/relocate.h"
#include "support/concat.h"
#include "support/find_on_path.h"
#include "support/xalloc.h"

extern "C" char** environ;

namespace tov::driver {

namespace {

// Removes argv[index], moving the later elements and the null forward.
void remove_argument(int* argc, char** argv, int index) {
  for (int i = index; i < *argc; ++i) argv[i] = argv[i + 1];
  --*argc;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file argv0 names, as the caller that started us would have found it: a
// path with "/" as it stands, a bare name along PATH (an empty entry is the
// working directory, named so by the user). Null when there is none.
const char* find_program(const char* argv0, struct stat* st) {
  if (std::strchr(argv0, '/') != nullptr)
    return executable_regular_file(argv0, st) ? argv0 : nullptr;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return nullptr;
  const std::size_t size = path_list_room(path, argv0);
  char* candidate = static_cast<char*>(xmalloc(size));
  if (find_on_path(path, argv0, candidate, size, st)) return candidate;
  std::free(candidate);
  return nullptr;
}

// find_a_file along `list`, passing over the candidates the wrapper must not
// hand to the tool: one that is not a regular file once links are followed
// (a FIFO would block the tool that opens it; a device, a socket or a
// directory is no program or plugin either), and, when `self` is given, the
// running wrapper itself (a wrapper installed under the tool's name, or found
// on PATH, would otherwise start itself). The search goes on with the entry
// after the one that matched.
char* find_usable(const path_prefix* list, const char* name, int mode, const program_place* self) {
  const prefix_entry* start = list->entries;
  for (;;) {
    const prefix_entry* match = nullptr;
    char* found = find_a_file_from(list, start, name, mode, &match);
    if (found == nullptr) return nullptr;
    struct stat candidate;
    if (stat(found, &candidate) == 0 && S_ISREG(candidate.st_mode) &&
        (self == nullptr || !self->self_known || !same_file(candidate, self->self)))
      return found;
    std::free(found);
    if (match == nullptr) return nullptr;  // an absolute name has no later entry
    start = match->next;
  }
}

// The wrapper's own variables, read in one pass over the environment (the
// first of each name counts, as with getenv), and the number of entries.
struct wrapper_environment {
  const char* exec_prefix = nullptr;
  const char* debug = nullptr;
  const char* depth = nullptr;
  bool depth_named = false;  // some entry names the marker, empty or not
  std::size_t count = 0;
};

// The value when `entry` is "<name>=<value>", else null.
const char* value_of(const char* entry, std::string_view name) {
  if (std::strncmp(entry, name.data(), name.size()) != 0 || entry[name.size()] != '=')
    return nullptr;
  return entry + name.size() + 1;
}

wrapper_environment read_environment() {
  wrapper_environment env;
  if (environ == nullptr) return env;
  for (char** entry = environ; *entry != nullptr; ++entry, ++env.count) {
    const char* e = *entry;
    if (e[0] != 'T' || e[1] != 'O' || e[2] != 'V' || e[3] != '_') continue;
    const char* value;
    if (env.exec_prefix == nullptr && (value = value_of(e, "TOV_EXEC_PREFIX")) != nullptr)
      env.exec_prefix = value;
    else if (env.debug == nullptr && (value = value_of(e, "TOV_DEBUG")) != nullptr)
      env.debug = value;
    else if ((value = value_of(e, depth_variable)) != nullptr) {
      env.depth_named = true;
      if (env.depth == nullptr) env.depth = value;
    }
  }
  return env;
}

// The tool's environment: the wrapper's own `count` entries and the marker.
// Every entry of the marker's name is left out (the first one is empty, or
// the wrapper would have stopped), since lookups take the first entry of a
// name.
char** tool_environment(const wrapper_environment& env) {
  static char marker[] = "TOV_WRAPPER_DEPTH=1";
  auto** environment = static_cast<char**>(xmalloc((env.count + 2) * sizeof(char*)));
  std::size_t kept = 0;
  if (!env.depth_named) {
    if (env.count != 0) std::memcpy(environment, environ, env.count * sizeof(char*));
    kept = env.count;
  } else {
    for (std::size_t i = 0; i < env.count; ++i) {
      if (value_of(environ[i], depth_variable) == nullptr) environment[kept++] = environ[i];
    }
  }
  environment[kept++] = marker;
  environment[kept] = nullptr;
  return environment;
}

// The four signals that end a build step; while the tool runs, each one the
// wrapper receives is passed on to the tool.
constexpr int passed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The running tool's pid while it runs (0 otherwise), the first of the four
// signals received, and the set of those received (bit 1 << number). The
// handler may run while the tool is being started, before its pid is known:
// it then only records the signal, and record_tool_pid passes it on. (It
// never runs in the vfork child: the back end blocks every signal around
// vfork, and the child puts caught signals back to their defaults before it
// lifts the mask.) The pid is cleared once the tool has ended and before it
// is reaped, so it never names a process that is no longer the tool. The
// handler runs with every signal blocked, so its updates never interleave.
volatile std::sig_atomic_t tool_pid = 0;
volatile std::sig_atomic_t received_signal = 0;
volatile std::sig_atomic_t received_set = 0;

extern "C" void pass_signal_on(int signal_number) {
  int saved_errno = errno;
  if (received_signal == 0) received_signal = signal_number;
  received_set = received_set | (1 << signal_number);
  if (tool_pid > 0) kill(static_cast<pid_t>(tool_pid), signal_number);
  errno = saved_errno;
}

// Everything is blocked while the handler runs and while the pid is recorded
// or cleared: each is a few instructions long.
sigset_t all_signals() {
  sigset_t set;
  sigfillset(&set);
  return set;
}

// Catches each of the four that the caller has not set to be ignored: an
// ignored one stays ignored, and the tool inherits that. SA_RESTART keeps
// the wait for the tool going through a caught signal.
void pass_signals_to_tool() {
  tool_pid = 0;
  received_signal = 0;
  received_set = 0;
  struct sigaction action {};
  action.sa_handler = pass_signal_on;
  action.sa_mask = all_signals();
  action.sa_flags = SA_RESTART;
  for (int signal_number : passed_signals) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

// Records the tool's pid with signals blocked, and passes on each signal
// that arrived while the tool was being started, the first one first.
void record_tool_pid(pid_t pid) {
  sigset_t set = all_signals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  tool_pid = pid;
  if (pid > 0 && received_signal != 0) {
    kill(pid, received_signal);
    for (int signal_number : passed_signals) {
      if (signal_number != received_signal && (received_set & (1 << signal_number)) != 0)
        kill(pid, signal_number);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Blocks until the child `pid` has ended, leaving it unreaped: waitid with
// WNOWAIT. On Linux through syscall(), as the process library makes its
// waits, so that the wrapper binds one C library function for both.
int wait_without_reaping(pid_t pid, siginfo_t* info) {
#if TOV_HAVE_SYS_WAITID
  return static_cast<int>(
      syscall(SYS_waitid, P_PID, static_cast<id_t>(pid), info, WEXITED | WNOWAIT, nullptr));
#else
  return waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | WNOWAIT);
#endif
}

// Waits for the tool to end without reaping it (until it is reaped, its
// number stays its own), then clears the pid with signals blocked: a signal
// that comes later is only recorded, never sent to whatever process takes
// the number once the pipeline has reaped the tool.
void clear_tool_pid_at_its_end(pid_t pid) {
  if (pid > 0) {
    siginfo_t info;
    while (wait_without_reaping(pid, &info) != 0 && errno == EINTR) {
    }
  }
  sigset_t set = all_signals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  tool_pid = 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Ends the wrapper by `signal_number`, with its default action, so that the
// caller sees the true cause. Returns only if that did not end the process.
void end_by_signal(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  raise(signal_number);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int take_b_option(int* argc, char** argv, const char** value) {
  *value = nullptr;
  for (int i = 1; i < *argc; ++i) {
    if (argv[i][0] != '-' || argv[i][1] != 'B') continue;
    const char* option = argv[i];
    remove_argument(argc, argv, i);
    if (option[2] != '\0') {
      *value = option + 2;
    } else {
      if (argv[i] == nullptr) return 0;
      *value = argv[i];
      remove_argument(argc, argv, i);
    }
    return 1;
  }
  return 1;
}

const char* b_option_prefix(const char* value) {
  std::size_t length = std::strlen(value);
  if (length == 0) return "./";
  if (value[length - 1] != '/') return concat(value, "/", nullptr);
  return value;
}

void apply_dash_rule(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return;
  if (argv[1][0] == '-' || argv[1][0] == '@') return;
  argv[1] = concat("-", argv[1], nullptr);
}

char** make_tool_arguments(int argc, char* const* argv, const char* tool, const char* plugin) {
  if (argc < 0) argc = 0;
  char** arguments =
      static_cast<char**>(xcalloc(static_cast<std::size_t>(argc) + 4, sizeof(char*)));
  arguments[0] = const_cast<char*>(tool);
  arguments[1] = const_cast<char*>("--plugin");
  arguments[2] = const_cast<char*>(plugin);
  for (int i = 1; i < argc; ++i) arguments[i + 2] = argv[i];
  return arguments;
}

program_place locate_program(const settings& s, const char* argv0, const char* running,
                             const char* exec_prefix) {
  program_place place{};
  // The link's text, not a stat through it: the kernel's own absolute path
  // of the program, which a tool such as valgrind also answers for its client.
  char running_path[PATH_MAX];
  bool running_known = false;
  struct stat running_file;
  if (running != nullptr) {
    ssize_t length = readlink(running, running_path, sizeof running_path - 1);
    if (length > 0) {
      running_path[length] = '\0';
      running_known = running_path[0] == '/' && stat(running_path, &running_file) == 0;
    }
  }
  // The name it was started by matters only when the kernel cannot say.
  struct stat found_file;
  const char* found = !running_known && argv0 != nullptr && argv0[0] != '\0'
                          ? find_program(argv0, &found_file)
                          : nullptr;
  if (running_known) {
    place.self_known = true;
    place.self = running_file;
  } else if (found != nullptr) {
    place.self_known = true;
    place.self = found_file;
  }

  // Made canonical here, once, for both relocations.
  if (exec_prefix != nullptr && exec_prefix[0] != '\0') {
    place.path = lrealpath(concat(exec_prefix, s.wrapper_name, nullptr));
  } else if (found != nullptr && !running_known) {
    // Links on the way are resolved, so a link into another installation
    // locates that one.
    place.path = lrealpath(found);
  } else if (running_known) {
    // Whether or not the name it was started by leads to it, the kernel's
    // path is that name with every link resolved (the same file as found
    // through a link into another installation, which is then located), or
    // the program itself when the name leads elsewhere.
    place.path = concat(running_path, nullptr);
  }
  return place;
}

int prepare_tool_run(const settings& s, int argc, char** argv, tool_run* run) {
  // A program started with an empty argument vector still has a name to
  // sign its messages with.
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  const char* self_name = argv0 != nullptr ? argv0 : s.wrapper_name;
  if (argc < 1) argc = 1;

  const wrapper_environment env = read_environment();
  if (env.debug != nullptr && env.debug[0] != '\0') find_file_set_debug(true);

  if (env.depth != nullptr && env.depth[0] != '\0') {
    std::fprintf(stderr, "%s: a wrapper's tool started a wrapper again (%s=%s)\n", self_name,
                 depth_variable, env.depth);
    return 1;
  }

  program_place place = locate_program(s, argv0, "/proc/self/exe", env.exec_prefix);
  const char* libdir = nullptr;
  const char* libexecdir = nullptr;
  if (place.path != nullptr) {
    libdir = make_relative_prefix_ignore_links(place.path, s.install_bindir, s.install_libdir);
    libexecdir =
        make_relative_prefix_ignore_links(place.path, s.install_bindir, s.install_libexecdir);
  }
  if (libdir == nullptr) libdir = s.install_libdir;
  if (libexecdir == nullptr) libexecdir = s.install_libexecdir;

  // Each directory is one entry, whatever characters its path holds.
  path_prefix target_prefixes{};
  path_prefix path_prefixes{};
  add_prefix(&target_prefixes,
             concat(libdir, s.build_target_triple, "/", s.build_target_version, "/",
                    s.tooldir_offset, s.build_target_triple, "/", "bin/", nullptr));
  add_prefix(&target_prefixes,
             concat(libexecdir, s.build_target_triple, "/", s.build_target_version, "/", nullptr));

  const char* b_value = nullptr;
  if (take_b_option(&argc, argv, &b_value) == 0) {
    std::fputs(usage_text, stderr);
    return 1;
  }
  const char* b_prefix = b_value != nullptr ? b_option_prefix(b_value) : nullptr;
  if (b_prefix != nullptr) add_prefix_begin(&target_prefixes, b_prefix);

  char* plugin = find_usable(&target_prefixes, s.lto_plugin_file, R_OK, nullptr);
  if (plugin == nullptr) {
    std::fprintf(stderr, "%s: Cannot find plugin '%s'\n", self_name, s.lto_plugin_file);
    return 1;
  }

  char* tool = find_usable(&target_prefixes, s.wrapped_tool, X_OK, &place);
  if (tool == nullptr) {
    // The PATH list is only needed now: built here, it comes out the same
    // (the "-B" directory first), and a tool found in the target's own
    // directories costs no splitting of PATH.
    prefix_from_env("PATH", &path_prefixes);
    if (b_prefix != nullptr) add_prefix_begin(&path_prefixes, b_prefix);
    char* prefixed = concat(s.build_target_triple, "-", s.wrapped_tool, nullptr);
    tool = find_usable(&path_prefixes, prefixed, X_OK, &place);
    if (tool == nullptr) {
      std::fprintf(stderr, "%s: Cannot find binary '%s'\n", self_name, prefixed);
      return 1;
    }
  }

  if (s.dash_first_argument) apply_dash_rule(argc, argv);

  run->tool_path = tool;
  run->arguments = make_tool_arguments(argc, argv, tool, plugin);
  run->environment = tool_environment(env);
  return 0;
}

namespace {

// The handle of tool_process_pex is the pipeline itself.
pex_pipeline* pipeline_of(tool_process* process) {
  return reinterpret_cast<pex_pipeline*>(process);
}

tool_process* start_on_pex(const tool_run& run, const char* program_name, int stage_flags,
                           const char** message, int* error_number) {
  pex_pipeline* pipeline = pex_init(0, program_name, nullptr);
  *message = pex_run_in_environment(pipeline, stage_flags, run.tool_path, run.arguments,
                                    run.environment, nullptr, nullptr, error_number);
  return reinterpret_cast<tool_process*>(pipeline);
}

pid_t pid_on_pex(tool_process* process) {
  pid_t pid = -1;
  pex_get_pids(pipeline_of(process), 1, &pid);
  return pid;
}

int wait_on_pex(tool_process* process, int* status) {
  return pex_get_status(pipeline_of(process), 1, status);
}

void release_on_pex(tool_process* process) {
  pex_free(pipeline_of(process));
}

}  // namespace

const tool_process_ops tool_process_pex = {start_on_pex, pid_on_pex, wait_on_pex, release_on_pex};

int run_tool(const tool_run& run, const tool_process_ops& ops) {
  // A caller that ignores SIGCHLD would have the kernel reap the tool before
  // it can be waited for, turning every run into a failure.
  struct sigaction current;
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    std::signal(SIGCHLD, SIG_DFL);
  }

  char* program_name = concat("tov-", run.tool_path, nullptr);
  // Every path found holds a "/" (each prefix ends in one, "-B" with an
  // empty value included), so the path-searching start runs that very file.
  pass_signals_to_tool();
  const char* message = nullptr;
  int error_number = 0;
  constexpr int tool_stage = PEX_FINAL_STAGE | PEX_PATH_SEARCH;
  tool_process* process =
      ops.start(run, program_name, tool_stage | PEX_DIE_WITH_PARENT, &message, &error_number);
  // Dying with the wrapper is a defence against a wrapper killed by SIGKILL,
  // not a condition of the run. Where the kernel refuses it (a seccomp filter
  // that refuses prctl), the start fails before the tool's program ran, and
  // the tool is started once more, without it, in a pipeline of its own.
  if (message != nullptr && std::strcmp(message, "prctl") == 0) {
    ops.release(process);
    process = ops.start(run, program_name, tool_stage, &message, &error_number);
  }
  int status = 0;
  if (message == nullptr) {
    pid_t pid = ops.pid(process);
    record_tool_pid(pid);
    clear_tool_pid_at_its_end(pid);
    if (!ops.wait(process, &status)) message = "pex_get_status failed";
  }
  ops.release(process);

  // Of several signals received, the one that ended the tool is the one the
  // wrapper ends by; else the first received.
  int passed = received_signal;
  if (message == nullptr && passed != 0 && WIFSIGNALED(status) && WTERMSIG(status) < 32 &&
      (received_set & (1 << WTERMSIG(status))) != 0)
    passed = WTERMSIG(status);

  int end_signal = 0;
  int exit_status = 1;
  if (message != nullptr) {
    std::fprintf(stderr, "Error running %s: %s\n", run.tool_path, message);
    end_signal = passed;
  } else {
    exit_status = wrapper_outcome(run.tool_path, status, passed, &end_signal);
  }
  if (end_signal != 0) end_by_signal(end_signal);
  return exit_status;
}

int exit_status_for(const char* tool_path, int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    const char* description = strsignal(signal_number);
    std::fprintf(stderr, "%s terminated with signal %d [%s]%s\n", tool_path, signal_number,
                 description != nullptr ? description : "",
                 WCOREDUMP(status) ? ", core dumped" : "");
  }
  // A stopped status gives 1, without a message. The tool's wait never
  // reports one: it waits on through a stop until the tool has ended.
  return 1;
}

int wrapper_outcome(const char* tool_path, int status, int passed_signal, int* end_signal) {
  *end_signal = 0;
  bool killed = WIFSIGNALED(status);
  if (passed_signal != 0) {
    // The tool's own end by that signal, or its exit after catching it, is
    // what the caller asked for; another signal that ended it is still told.
    *end_signal = passed_signal;
    if (killed && WTERMSIG(status) != passed_signal && WTERMSIG(status) != SIGPIPE)
      exit_status_for(tool_path, status);
    return 1;
  }
  // A broken pipe is how a reader that stopped reading ends a writer: the
  // wrapper goes the same quiet way.
  if (killed && WTERMSIG(status) == SIGPIPE) {
    *end_signal = SIGPIPE;
    return 1;
  }
  return exit_status_for(tool_path, status);
}

int wrapper_main(const settings& s, int argc, char** argv) {
  // The out-of-memory report names the wrapper as its other messages do.
  xmalloc_set_program_name(argc > 0 && argv[0] != nullptr ? argv[0] : s.wrapper_name);
  tool_run run{};
  if (int status = prepare_tool_run(s, argc, argv, &run); status != 0) return status;
  return run_tool(run);
}

}  // namespace tov::driver
