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

// The one body of concat and reconcat: the list is read twice, once through
// a copy to measure it and once to copy it into a block of exactly that size.
char* vconcat(const char* first, va_list args) {
  va_list measure;
  va_copy(measure, args);
  std::size_t length = vconcat_length(first, measure);
  va_end(measure);
  return vconcat_copy(static_cast<char*>(xmalloc(length + 1)), first, args);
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

// concat_copy into the shared buffer.
char* concat_copy2(const char* first, ...) {
  va_list args;
  va_start(args, first);
  char* result = vconcat_copy(concat_shared_buffer, first, args);
  va_end(args);
  return result;
}

char* concat(const char* first, ...) {
  va_list args;
  va_start(args, first);
  char* result = vconcat(first, args);
  va_end(args);
  return result;
}

char* reconcat(char* old, const char* first, ...) {
  va_list args;
  va_start(args, first);
  char* result = vconcat(first, args);
  va_end(args);
  // Freed only after the copy: `old` may be one of the strings joined.
  std::free(old);
  return result;
}

}  // namespace tov
