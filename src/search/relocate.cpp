// Where a configured directory lies now that the installation may have been
// moved, judged by the place the running program was started from; and the
// small path helpers. Everything here uses the C library's allocator directly
// and answers every failure, allocation included, with null; of the support
// library it uses only the search along PATH, which allocates nothing.
#include "search/relocate.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "search/relocate_internal.h"
#include "support/find_on_path.h"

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

// The program's path, as step one of relocation takes it: a bare name is
// looked up along PATH, as whoever started the program found it (a name
// PATH does not hold stays as it is), then copied, canonical when
// `resolve_links` is set. Null when memory runs out.
char* program_copy(const char* program_path, int resolve_links) {
  char stack_candidate[candidate_stack_size];
  char* heap_candidate = nullptr;
  const char* found = program_path;
  const char* path = lbasename(program_path) == program_path ? std::getenv("PATH") : nullptr;
  if (path != nullptr) {
    const std::size_t size = path_list_room(path, program_path);
    char* candidate = stack_candidate;
    if (size >= candidate_stack_size) {
      heap_candidate = static_cast<char*>(std::malloc(size));
      if (heap_candidate == nullptr) return nullptr;
      candidate = heap_candidate;
    }
    if (find_on_path(path, program_path, candidate, size)) found = candidate;
  }
  char* copy = resolve_links ? lrealpath(found) : strdup(found);
  std::free(heap_candidate);
  return copy;
}

// Whether the first `n` components of `a` and `b` are the same text.
bool leading_components_equal(const char* a, const char* b, int n) {
  component ac, bc;
  int same = 0;
  while (same < n && next_component(a, ac) && next_component(b, bc) && ac == bc) ++same;
  return same == n;
}

// How many leading components `bin_dir` and `configured_dir` share.
int common_components(const char* bin_dir, const char* configured_dir) {
  int common = 0;
  component bc, cc;
  while (next_component(bin_dir, bc) && next_component(configured_dir, cc) && bc == cc) ++common;
  return common;
}

// The program's directory (the first `prog_num` components of `full`), then
// "../" `ups` times, then `configured_dir` after its first `common`
// components; allocated at its exact length. Null when memory runs out.
char* relocated(const char* full, int prog_num, const char* configured_dir, int common, int ups) {
  const std::size_t prog_dir_len = static_cast<std::size_t>(skip_components(full, prog_num) - full);
  const char* tail = skip_components(configured_dir, common);
  const std::size_t tail_len = std::strlen(tail);
  const std::size_t up_count = static_cast<std::size_t>(ups);
  char* result = static_cast<char*>(std::malloc(prog_dir_len + 3 * up_count + tail_len + 1));
  if (result == nullptr) return nullptr;
  char* p = result;
  std::memcpy(p, full, prog_dir_len);
  p += prog_dir_len;
  for (std::size_t i = 0; i < up_count; ++i, p += 3) std::memcpy(p, "../", 3);
  std::memcpy(p, tail, tail_len + 1);
  return result;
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

  char* full = program_copy(program_path, resolve_links);
  if (full == nullptr || *full == '\0' || *bin_dir == '\0') {
    std::free(full);
    return nullptr;
  }
  // The last component is the program's own name; what precedes it is its directory.
  const int prog_num = count_components(full) - 1;
  const int bin_num = count_components(bin_dir);

  char* result = nullptr;
  // A program still in its configured directory has nothing to relocate.
  if (!(prog_num == bin_num && leading_components_equal(full, bin_dir, bin_num)) &&
      *configured_dir != '\0') {
    const int common = common_components(bin_dir, configured_dir);
    if (common > 0) result = relocated(full, prog_num, configured_dir, common, bin_num - common);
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
