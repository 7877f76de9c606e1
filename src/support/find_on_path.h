// The search of a program along a PATH-style list, as a shell makes it
// before it starts a command: the first entry under which the name is an
// executable regular file. Allocates nothing: the caller gives the buffer.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace tov {

// An executable regular file: `access` with X_OK and `stat` (links followed)
// succeed and it is a regular file. `*st` receives its status.
bool executable_regular_file(const char* path, struct stat* st);

// Walks `list` (entries as path_walk gives them; an empty one is the working
// directory, "./") and takes the first candidate that is an executable
// regular file: writes it into `buffer` of `size` bytes and returns true;
// `*st`, when `st` is not null, receives its status. False when no entry
// holds one; the buffer's content is then unspecified. A candidate that does
// not fit in `buffer` is passed over: `path_list_room(list, name)` bytes
// always fit the longest one.
bool find_on_path(const char* list, const char* name, char* buffer, std::size_t size,
                  struct stat* st = nullptr);

// The buffer size that holds every candidate of `list` for `name`, with its
// terminator.
std::size_t path_list_room(const char* list, const char* name);

}  // namespace tov
