// The walk over a ":"-separated list of directories. Plain loops only: a
// vfork child runs this code, where no library call that might be
// intercepted, lock or allocate belongs.
#include "support/path_walk.h"

namespace tov {

bool path_walk::next(path_entry* entry) {
  if (at_ == nullptr) return false;
  const char* end = at_;
  while (*end != '\0' && *end != path_list_separator) ++end;
  *entry = {at_, static_cast<std::size_t>(end - at_)};
  at_ = *end == '\0' ? nullptr : end + 1;
  return true;
}

std::size_t path_prefix_length(const path_entry& entry) {
  if (entry.length == 0) return 2;
  return entry.start[entry.length - 1] == '/' ? entry.length : entry.length + 1;
}

std::size_t path_join(const path_entry& entry, const char* name, char* buffer, std::size_t size) {
  std::size_t name_length = 0;
  while (name[name_length] != '\0') ++name_length;
  const std::size_t prefix_length = path_prefix_length(entry);
  if (prefix_length + name_length >= size) return 0;
  char* out = buffer;
  if (entry.length == 0) {
    *out++ = '.';
    *out++ = '/';
  } else {
    for (std::size_t i = 0; i < entry.length; ++i) *out++ = entry.start[i];
    if (prefix_length > entry.length) *out++ = '/';
  }
  for (std::size_t i = 0; i <= name_length; ++i) *out++ = name[i];
  return prefix_length + name_length;
}

}  // namespace tov
