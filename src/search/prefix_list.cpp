// Ordered lists of directory prefixes and the search of a file along them,
// with optional tracing of each step on standard error.
#include "search/prefix_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/path_walk.h"
#include "support/xalloc.h"

namespace tov {

namespace {

bool find_file_debug = false;

// A candidate under a prefix must exist (links followed), must not be a
// directory, and must pass the caller's access check.
bool accept_candidate(const char* path, int mode) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return access(path, mode) == 0;
}

}  // namespace

void find_file_set_debug(bool on) {
  find_file_debug = on;
}

char* find_a_file(const path_prefix* list, const char* name, int mode) {
  return find_a_file_from(list, list->entries, name, mode, nullptr);
}

char* find_a_file_from(const path_prefix* list, const prefix_entry* start, const char* name,
                       int mode, const prefix_entry** match) {
  if (match != nullptr) *match = nullptr;
  if (find_file_debug) std::fprintf(stderr, "Looking for '%s'\n", name);

  std::size_t name_len = std::strlen(name);
  // `longest` bounds every prefix, so this one buffer holds every candidate.
  char* buffer =
      static_cast<char*>(xmalloc(static_cast<std::size_t>(list->longest) + name_len + 1));

  if (name[0] == '/') {
    // An absolute name stands on its own: only the access check applies.
    if (access(name, mode) == 0) {
      std::memcpy(buffer, name, name_len + 1);
      if (find_file_debug) std::fprintf(stderr, "  - found: absolute path\n");
      return buffer;
    }
    if (find_file_debug) std::fprintf(stderr, "  - failed to locate using absolute path\n");
  } else {
    for (const prefix_entry* e = start; e != nullptr; e = e->next) {
      std::size_t dir_len = std::strlen(e->dir);
      std::memcpy(buffer, e->dir, dir_len);
      std::memcpy(buffer + dir_len, name, name_len + 1);
      if (find_file_debug) std::fprintf(stderr, "  - trying: %s\n", buffer);
      if (accept_candidate(buffer, mode)) {
        if (match != nullptr) *match = e;
        return buffer;
      }
    }
  }

  if (find_file_debug && list->entries == nullptr)
    std::fprintf(stderr, "  - failed: no entries in prefix list\n");
  std::free(buffer);
  return nullptr;
}

namespace {

// Links a copy of `prefix` in at `place` (the head, or some entry's `next`)
// and returns the new entry.
prefix_entry* link_prefix(path_prefix* list, prefix_entry** place, const char* prefix) {
  // Compared as a signed length, the way `longest` is kept.
  auto length = static_cast<std::int32_t>(std::strlen(prefix));
  if (length > list->longest) list->longest = length;

  auto* entry = static_cast<prefix_entry*>(xmalloc(sizeof(prefix_entry)));
  entry->dir = xstrdup(prefix);
  entry->next = *place;
  *place = entry;
  return entry;
}

prefix_entry** list_end(path_prefix* list) {
  prefix_entry** place = &list->entries;
  while (*place != nullptr) place = &(*place)->next;
  return place;
}

}  // namespace

void do_add_prefix(path_prefix* list, const char* prefix, bool at_front) {
  link_prefix(list, at_front ? &list->entries : list_end(list), prefix);
}

void add_prefix(path_prefix* list, const char* prefix) {
  do_add_prefix(list, prefix, false);
}

void add_prefix_begin(path_prefix* list, const char* prefix) {
  do_add_prefix(list, prefix, true);
}

void prefix_from_string(const char* paths, path_prefix* list) {
  // Room for the longest component, a "/" and the terminator, or for "./".
  const std::size_t size = std::strlen(paths) + 3;
  char* work = static_cast<char*>(xmalloc(size));

  if (find_file_debug)
    std::fprintf(stderr, "Convert string '%s' into prefixes, separator = '%c'\n", paths,
                 path_list_separator);

  // The end of the list is found once: each component goes after the one
  // before it, so a long string costs time in proportion to its length. An
  // empty component stands for the current directory, "./".
  prefix_entry** tail = list_end(list);
  path_walk walk(paths);
  for (path_entry entry; walk.next(&entry);) {
    path_join(entry, "", work, size);
    if (find_file_debug) std::fprintf(stderr, "  - add prefix: %s\n", work);
    tail = &link_prefix(list, tail, work)->next;
  }

  std::free(work);
}

void prefix_from_env(const char* name, path_prefix* list) {
  // Set but empty still counts: it names the current directory.
  const char* value = std::getenv(name);
  if (value != nullptr) prefix_from_string(value, list);
}

void free_path_prefix(path_prefix* list) {
  prefix_entry* entry = list->entries;
  while (entry != nullptr) {
    prefix_entry* next = entry->next;
    std::free(entry->dir);
    std::free(entry);
    entry = next;
  }
  *list = path_prefix{};
}

}  // namespace tov
