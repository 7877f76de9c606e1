// Joining null-terminated lists of strings: measure once, copy once.
#include "support/concat.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "support/xalloc.h"

namespace tov {

char* concat_shared_buffer = nullptr;

namespace {

std::size_t vconcat_length(const char* first, va_list args) {
  std::size_t length = 0;
  for (const char* s = first; s != nullptr; s = va_arg(args, const char*)) length += std::strlen(s);
  return length;
}

char* vconcat_copy(char* dst, const char* first, va_list args) {
  char* end = dst;
  for (const char* s = first; s != nullptr; s = va_arg(args, const char*)) {
    std::size_t length = std::strlen(s);
    std::memcpy(end, s, length);
    end += length;
  }
  *end = '\0';
  return dst;
}

}  // namespace

std::size_t concat_length(const char* first, ...) {
  va_list args;
  va_start(args, first);
  std::size_t length = vconcat_length(first, args);
  va_end(args);
  return length;
}

char* concat_copy(char* dst, const char* first, ...) {
  va_list args;
  va_start(args, first);
  vconcat_copy(dst, first, args);
  va_end(args);
  return dst;
}

char* concat_copy2(const char* first, ...) {
  va_list args;
  va_start(args, first);
  vconcat_copy(concat_shared_buffer, first, args);
  va_end(args);
  return concat_shared_buffer;
}

char* concat(const char* first, ...) {
  va_list args;
  va_start(args, first);
  std::size_t length = vconcat_length(first, args);
  va_end(args);
  char* result = static_cast<char*>(xmalloc(length + 1));
  va_start(args, first);
  vconcat_copy(result, first, args);
  va_end(args);
  return result;
}

char* reconcat(char* old, const char* first, ...) {
  va_list args;
  va_start(args, first);
  std::size_t length = vconcat_length(first, args);
  va_end(args);
  char* result = static_cast<char*>(xmalloc(length + 1));
  va_start(args, first);
  vconcat_copy(result, first, args);
  va_end(args);
  // Freed only after the copy: `old` may be one of the strings joined.
  std::free(old);
  return result;
}

}  // namespace tov
