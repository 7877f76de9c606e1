// Where a configured directory lies now that the installation may have been
// moved, judged by the place the running program was started from; and the
// small path helpers. Everything here uses the C library's allocator directly
// and answers every failure, allocation included, with null; of the support
// library it uses only the PATH walk, which allocates nothing.
#include "search/relocate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "search/relocate_internal.h"
#include "support/path_walk.h"

namespace tov {

namespace {

constexpr char dir_separator = '/';

// The PATH candidate buffer stays on the stack below this size.
constexpr std::size_t candidate_stack_size = 4032;

// The buffer lrealpath hands to realpath, which may fill up to PATH_MAX bytes.
constexpr std::size_t realpath_buffer_size = 4096;
#ifdef PATH_MAX
static_assert(realpath_buffer_size >= PATH_MAX);
#endif

void free_split_directories(char** dirs) {
  if (dirs == nullptr) return;
  for (char** d = dirs; *d != nullptr; ++d) std::free(*d);
  std::free(dirs);
}

char* save_string(const char* s, std::size_t len) {
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

// A candidate from PATH is taken only when it is an executable regular file.
bool executable_regular_file(const char* path) {
  if (access(path, X_OK) != 0) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

// Looks a bare program name up along PATH into `candidate`, which has room
// for the longest candidate (`size` bytes). False when no entry holds it.
bool search_path(const char* path, const char* program, char* candidate, std::size_t size) {
  path_walk walk(path);
  for (path_entry entry; walk.next(&entry);) {
    if (path_join(entry, program, candidate, size) != 0 && executable_regular_file(candidate))
      return true;
  }
  return false;
}

// One component of a path: the text up to and including the next run of
// separators, or the text after the last run. Relocation reads components in
// place; split_directories copies them out.
struct component {
  const char* start;
  std::size_t length;
  bool operator==(const component& other) const {
    return length == other.length && std::memcmp(start, other.start, length) == 0;
  }
};

// The component at `at`, which becomes the start of the next one; false at the end.
bool next_component(const char*& at, component& c) {
  if (*at == '\0') return false;
  const char* start = at;
  while (*at != '\0' && *at != dir_separator) ++at;
  while (*at == dir_separator) ++at;
  c = {start, static_cast<std::size_t>(at - start)};
  return true;
}

int count_components(const char* path) {
  int n = 0;
  component c;
  while (next_component(path, c)) ++n;
  return n;
}

// What follows the first `n` components of `path` (its end when it has
// fewer).
const char* skip_components(const char* path, int n) {
  component c;
  while (n-- > 0 && next_component(path, c)) {
  }
  return path;
}

}  // namespace

char** split_directories(const char* path, int* count) {
  if (*path == '\0') return nullptr;

  // Room for one component per separator run, one for the text after the
  // last run, and the null.
  int runs = 0;
  component c;
  for (const char* at = path; next_component(at, c);) {
    if (c.start[c.length - 1] == dir_separator) ++runs;
  }
  auto** dirs =
      static_cast<char**>(std::malloc(static_cast<std::size_t>(runs + 2) * sizeof(char*)));
  if (dirs == nullptr) return nullptr;

  int n = 0;
  for (const char* at = path; next_component(at, c); ++n) {
    dirs[n] = save_string(c.start, c.length);
    if (dirs[n] == nullptr) {
      free_split_directories(dirs);
      return nullptr;
    }
  }
  dirs[n] = nullptr;
  *count = n;
  return dirs;
}

char* make_relative_prefix_1(const char* program_path, const char* bin_dir,
                             const char* configured_dir, int resolve_links) {
  if (program_path == nullptr || bin_dir == nullptr || configured_dir == nullptr) return nullptr;

  // A program started by a bare name was found along PATH by whoever started it.
  char stack_candidate[candidate_stack_size];
  char* heap_candidate = nullptr;
  const char* found = program_path;
  const char* path = lbasename(program_path) == program_path ? std::getenv("PATH") : nullptr;
  if (path != nullptr) {
    std::size_t path_len = std::strlen(path);
    std::size_t room = path_len + 1 < 2 ? 2 : path_len + 1;
    std::size_t size = room + std::strlen(program_path) + 1;
    char* candidate = stack_candidate;
    if (size >= candidate_stack_size) {
      heap_candidate = static_cast<char*>(std::malloc(size));
      if (heap_candidate == nullptr) return nullptr;
      candidate = heap_candidate;
    }
    if (search_path(path, program_path, candidate, size)) found = candidate;
  }

  char* full = resolve_links ? lrealpath(found) : strdup(found);
  // The candidate is no longer needed once the program path is copied.
  std::free(heap_candidate);
  if (full == nullptr || *full == '\0') {
    std::free(full);
    return nullptr;
  }

  // The last component is the program's own name; what precedes it is its directory.
  const int prog_num = count_components(full) - 1;
  if (*bin_dir == '\0') {
    std::free(full);
    return nullptr;
  }
  const int bin_num = count_components(bin_dir);

  // A program still in its configured directory has nothing to relocate.
  if (prog_num == bin_num) {
    const char* p = full;
    const char* b = bin_dir;
    component pc, bc;
    int same = 0;
    while (same < bin_num && next_component(p, pc) && next_component(b, bc) && pc == bc) ++same;
    if (same == bin_num) {
      std::free(full);
      return nullptr;
    }
  }

  if (*configured_dir == '\0') {
    std::free(full);
    return nullptr;
  }
  const int prefix_num = count_components(configured_dir);

  int common = 0;
  {
    const int limit = bin_num < prefix_num ? bin_num : prefix_num;
    const char* b = bin_dir;
    const char* c = configured_dir;
    component bc, cc;
    while (common < limit && next_component(b, bc) && next_component(c, cc) && bc == cc) ++common;
  }

  char* result = nullptr;
  if (common > 0) {
    const std::size_t prog_dir_len =
        static_cast<std::size_t>(skip_components(full, prog_num) - full);
    const char* tail = skip_components(configured_dir, common);
    const std::size_t ups = static_cast<std::size_t>(bin_num - common);
    const std::size_t tail_len = std::strlen(tail);
    result = static_cast<char*>(std::malloc(prog_dir_len + 3 * ups + tail_len + 1));
    if (result != nullptr) {
      char* p = result;
      std::memcpy(p, full, prog_dir_len);
      p += prog_dir_len;
      for (std::size_t i = 0; i < ups; ++i, p += 3) std::memcpy(p, "../", 3);
      std::memcpy(p, tail, tail_len + 1);
    }
  }

  std::free(full);
  return result;
}

char* make_relative_prefix(const char* program_path, const char* bin_dir,
                           const char* configured_dir) {
  return make_relative_prefix_1(program_path, bin_dir, configured_dir, 1);
}

char* make_relative_prefix_ignore_links(const char* program_path, const char* bin_dir,
                                        const char* configured_dir) {
  return make_relative_prefix_1(program_path, bin_dir, configured_dir, 0);
}

const char* unix_lbasename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

const char* lbasename(const char* path) {
  return unix_lbasename(path);
}

const char* dos_lbasename(const char* path) {
  // A drive letter is plain ASCII, whatever the locale says about letters.
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (ascii_letter(path[0]) && path[1] == ':') path += 2;

  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

char* lrealpath(const char* path) {
  char buffer[realpath_buffer_size];
  const char* resolved = realpath(path, buffer);
  return strdup(resolved != nullptr ? resolved : path);
}

}  // namespace tov
