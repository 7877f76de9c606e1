// Ordered lists of directory prefixes and the search of a file along them.
#pragma once

#include <cstdint>

namespace tov {

// One prefix of a list. `dir` is owned by the list (copied when added).
struct prefix_entry {
  char* dir;
  prefix_entry* next;
};

// A list starts zero-filled. Entries are only ever added; free_path_prefix
// releases them all at once.
struct path_prefix {
  prefix_entry* entries;  // first entry, null while empty
  std::int32_t longest;   // greatest length of any prefix ever added
};

// Turns the tracing lines of the search and the splitting on or off. With
// tracing on, the search writes each candidate path it tries.
void find_file_set_debug(bool on);

// Path of the first `list` prefix + `name` that exists, is not a directory and
// passes access(mode); an absolute name is checked on its own. New string
// owned by the caller, or null.
char* find_a_file(const path_prefix* list, const char* name, int mode);

// find_a_file over the entries of `list` from `start` on (`start` is one of
// its entries, or null for none), storing the entry that matched in *match
// when `match` is not null (null for an absolute name or when nothing was
// found). A caller that must pass over a match goes on from match->next.
char* find_a_file_from(const path_prefix* list, const prefix_entry* start, const char* name,
                       int mode, const prefix_entry** match);

void add_prefix(path_prefix* list, const char* prefix);        // appends
void add_prefix_begin(path_prefix* list, const char* prefix);  // prepends
void do_add_prefix(path_prefix* list, const char* prefix, bool at_front);

// Appends each ":"-separated component, with "/" added where missing and
// "./" for an empty one.
void prefix_from_string(const char* paths, path_prefix* list);
// prefix_from_string over the variable's value when it is set.
void prefix_from_env(const char* name, path_prefix* list);

// Frees every entry and its prefix and leaves the list zero-filled, as new,
// so that it may be filled again.
void free_path_prefix(path_prefix* list);

}  // namespace tov
