// The search of a program along a PATH-style list, over the allocation-free
// walk of path_walk.h.
#include "support/find_on_path.h"

#include <unistd.h>

#include <cstring>

#include "support/path_walk.h"

namespace tov {

bool executable_regular_file(const char* path, struct stat* st) {
  return access(path, X_OK) == 0 && stat(path, st) == 0 && S_ISREG(st->st_mode);
}

bool find_on_path(const char* list, const char* name, char* buffer, std::size_t size,
                  struct stat* st) {
  struct stat own;
  if (st == nullptr) st = &own;
  path_walk walk(list);
  for (path_entry entry; walk.next(&entry);) {
    if (path_join(entry, name, buffer, size) != 0 && executable_regular_file(buffer, st))
      return true;
  }
  return false;
}

std::size_t path_list_room(const char* list, const char* name) {
  // The longest entry is at most the whole list; it gains a "/" at most, and
  // an empty one becomes "./" (two bytes, the room of ":" and "/").
  const std::size_t list_length = std::strlen(list);
  return (list_length < 1 ? 1 : list_length) + 1 + std::strlen(name) + 1;
}

}  // namespace tov
