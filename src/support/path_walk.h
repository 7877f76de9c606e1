// The entries of a ":"-separated list of directories such as PATH, walked in
// place, and the candidate path a name makes under one of them. Nothing here
// allocates or calls the C library, so a vfork child may use it.
#pragma once

#include <cstddef>

namespace tov {

// What separates the entries of a list.
inline constexpr char path_list_separator = ':';

// One directory of the list: `length` bytes from `start`, not terminated.
// An empty entry (two separators side by side, or one at either end of the
// list) stands for the working directory.
struct path_entry {
  const char* start;
  std::size_t length;
};

// Gives the entries front to back. Every list has at least one: "" is one
// empty entry, ":" two.
class path_walk {
 public:
  explicit path_walk(const char* list) : at_(list) {}
  // Stores the next entry in *entry; false once every entry was given.
  bool next(path_entry* entry);

 private:
  const char* at_;  // where the next entry starts; null after the last
};

// The prefix an entry stands for: "./" for an empty one, else the entry with
// a "/" after it unless it ends in one. Its length:
std::size_t path_prefix_length(const path_entry& entry);

// Writes the entry's prefix, then `name` and a terminating NUL, into `buffer`
// of `size` bytes. Returns the length written (without the NUL), or 0 when
// the whole does not fit; the buffer is then left as it was.
std::size_t path_join(const path_entry& entry, const char* name, char* buffer, std::size_t size);

}  // namespace tov
