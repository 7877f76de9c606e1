// The wrapper driver: finds the target tool and the LTO plugin from where the
// installation sits now, and runs the tool with "--plugin" in front of the
// user's arguments. Nothing allocated here is freed: the process ends soon.
#include "driver/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pex/pex.h"
#include "search/relocate.h"
#include "support/concat.h"
#include "support/xalloc.h"

namespace tov::driver {

namespace {

path_prefix target_prefixes;
path_prefix path_prefixes;

// Removes argv[index], moving the later elements and the null forward.
void remove_argument(int* argc, char** argv, int index) {
  for (int i = index; i < *argc; ++i) argv[i] = argv[i + 1];
  --*argc;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The running program's own file, links followed, for telling a candidate
// tool apart from the wrapper itself.
class self_identity {
 public:
  bool is_self(const char* path) {
    if (!looked_) {
      looked_ = true;
      known_ = stat("/proc/self/exe", &self_) == 0;
    }
    if (!known_) return false;
    struct stat candidate;
    return stat(path, &candidate) == 0 && same_file(candidate, self_);
  }

 private:
  struct stat self_ {};
  bool looked_ = false;
  bool known_ = false;
};

// find_a_file along `list`, passing over candidates that are the running
// wrapper itself: a wrapper installed under the tool's name, or found on
// PATH, would otherwise start itself again and again. The search goes on
// with the entry after the one that matched.
char* find_tool(const path_prefix* list, const char* name, self_identity& self) {
  path_prefix rest = *list;
  for (;;) {
    char* found = find_a_file(&rest, name, X_OK);
    if (found == nullptr || !self.is_self(found)) return found;
    if (name[0] == '/') {
      std::free(found);
      return nullptr;
    }
    // The match is the first entry whose prefix joined to the name is the
    // path found; entries before it did not yield a candidate.
    prefix_entry* entry = rest.entries;
    std::size_t name_len = std::strlen(name);
    std::size_t found_len = std::strlen(found);
    while (entry != nullptr) {
      std::size_t dir_len = std::strlen(entry->dir);
      if (dir_len + name_len == found_len && std::memcmp(found, entry->dir, dir_len) == 0)
        break;
      entry = entry->next;
    }
    std::free(found);
    if (entry == nullptr) return nullptr;
    rest.entries = entry->next;
  }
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
  if (length != 0 && value[length - 1] != '/') return concat(value, "/", nullptr);
  return value;
}

void apply_dash_rule(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return;
  if (argv[1][0] == '-' || argv[1][0] == '@') return;
  argv[1] = concat("-", argv[1], nullptr);
}

char** make_tool_arguments(int argc, char* const* argv, const char* tool, const char* plugin) {
  if (argc < 0) argc = 0;
  char** arguments = static_cast<char**>(xcalloc(static_cast<std::size_t>(argc) + 4, sizeof(char*)));
  arguments[0] = const_cast<char*>(tool);
  arguments[1] = const_cast<char*>("--plugin");
  arguments[2] = const_cast<char*>(plugin);
  for (int i = 1; i < argc; ++i) arguments[i + 2] = argv[i];
  return arguments;
}

int prepare_tool_run(const settings& s, int argc, char** argv, tool_run* run) {
  // A program started with an empty argument vector still has a name to
  // locate itself by and to sign its messages with.
  const char* self_name = argc > 0 && argv[0] != nullptr ? argv[0] : s.wrapper_name;
  if (argc < 1) argc = 1;

  const char* exec_prefix = std::getenv("TOV_EXEC_PREFIX");
  const char* program_path = exec_prefix != nullptr ? concat(exec_prefix, s.wrapper_name, nullptr)
                                                     : self_name;

  const char* libdir = make_relative_prefix(program_path, s.install_bindir, s.install_libdir);
  if (libdir == nullptr) libdir = s.install_libdir;
  const char* libexecdir =
      make_relative_prefix(program_path, s.install_bindir, s.install_libexecdir);
  if (libexecdir == nullptr) libexecdir = s.install_libexecdir;

  char* tooldir = concat(libdir, s.build_target_triple, "/", s.build_target_version, "/",
                         s.tooldir_offset, s.build_target_triple, "/", "bin", nullptr);
  prefix_from_string(tooldir, &target_prefixes);
  char* versioned_libexec =
      concat(libexecdir, s.build_target_triple, "/", s.build_target_version, "/", nullptr);
  prefix_from_string(versioned_libexec, &target_prefixes);

  const char* b_value = nullptr;
  if (take_b_option(&argc, argv, &b_value) == 0) {
    std::fputs(usage_text, stderr);
    return 1;
  }
  const char* b_prefix = b_value != nullptr ? b_option_prefix(b_value) : nullptr;
  if (b_prefix != nullptr) add_prefix_begin(&target_prefixes, b_prefix);

  char* plugin = find_a_file(&target_prefixes, s.lto_plugin_file, R_OK);
  if (plugin == nullptr) {
    std::fprintf(stderr, "%s: Cannot find plugin '%s'\n", self_name, s.lto_plugin_file);
    return 1;
  }

  self_identity self;
  char* tool = find_tool(&target_prefixes, s.wrapped_tool, self);
  if (tool == nullptr) {
    // The PATH list is only needed now: built here, it comes out the same
    // (the "-B" directory first), and a tool found in the target's own
    // directories costs no splitting of PATH.
    prefix_from_env("PATH", &path_prefixes);
    if (b_prefix != nullptr) add_prefix_begin(&path_prefixes, b_prefix);
    char* prefixed = concat(s.build_target_triple, "-", s.wrapped_tool, nullptr);
    tool = find_tool(&path_prefixes, prefixed, self);
    if (tool == nullptr) {
      std::fprintf(stderr, "%s: Cannot find binary '%s'\n", self_name, prefixed);
      return 1;
    }
  }

  if (s.dash_first_argument) apply_dash_rule(argc, argv);

  run->tool_path = tool;
  run->arguments = make_tool_arguments(argc, argv, tool, plugin);
  return 0;
}

int run_tool(const tool_run& run) {
  // A caller that ignores SIGCHLD would have the kernel reap the tool before
  // it can be waited for, turning every run into a failure.
  struct sigaction current;
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    std::signal(SIGCHLD, SIG_DFL);
  }

  char* program_name = concat("tov-", run.tool_path, nullptr);
  // The tool is started with a PATH search, which takes a name without "/"
  // from PATH: a tool found under an empty "-B" prefix (in the working
  // directory) must be started as the file that was found.
  const char* executable = run.tool_path;
  if (std::strchr(executable, '/') == nullptr) executable = concat("./", executable, nullptr);
  int status = 0;
  int error_number = 0;
  const char* message = pex_one(PEX_FINAL_STAGE | PEX_PATH_SEARCH, executable, run.arguments,
                                program_name, nullptr, nullptr, &status, &error_number);
  if (message != nullptr) {
    std::fprintf(stderr, "Error running %s: %s\n", run.tool_path, message);
    return 1;
  }
  return exit_status_for(run.tool_path, status);
}

int exit_status_for(const char* tool_path, int status) {
  if (status == 0) return 0;
  int signal_number = status & 0x7f;
  if (signal_number == 0) return (status >> 8) & 0xff;
  // 0x7f marks a stopped tool: a failure, without a message.
  if (signal_number != 0x7f) {
    const char* description = strsignal(signal_number);
    std::fprintf(stderr, "%s terminated with signal %d [%s]%s\n", tool_path, signal_number,
                 description != nullptr ? description : "",
                 (status & 0x80) != 0 ? ", core dumped" : "");
  }
  return 1;
}

int wrapper_main(const settings& s, int argc, char** argv) {
  tool_run run{};
  if (int status = prepare_tool_run(s, argc, argv, &run); status != 0) return status;
  return run_tool(run);
}

}  // namespace tov::driver
