// Checked allocation and the out-of-memory report.
#include "support/xalloc.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" char** environ;

namespace tov {

namespace {

const char* oom_program_name = "";
char* oom_initial_break = nullptr;
// "undocumented error #" (20) + the longest int with its sign (11) + NUL.
char errno_text_buffer[32];

}  // namespace

void xmalloc_set_program_name(const char* name) {
  oom_program_name = name;
  if (oom_initial_break == nullptr) oom_initial_break = static_cast<char*>(sbrk(0));
}

void xmalloc_failed(std::size_t size) {
  char* current_break = static_cast<char*>(sbrk(0));
  // Without a recorded break the total is measured from the address of the
  // `environ` variable itself, not from the environment it points to (which
  // lies on the stack). Where the program holds its own copy of the variable
  // in its data segment, below the heap, the total spans the heap and any
  // randomised gap before it; where the variable stays in the C library's
  // data, mapped above the heap, the unsigned difference wraps around. Only a
  // recorded break gives a true figure.
  const char* base =
      oom_initial_break != nullptr ? oom_initial_break : reinterpret_cast<const char*>(&environ);
  unsigned long total = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(current_break) -
                                                   reinterpret_cast<std::uintptr_t>(base));
  std::fprintf(stderr, "\n%s%sout of memory allocating %lu bytes after a total of %lu bytes\n",
               oom_program_name, *oom_program_name != '\0' ? ": " : "",
               static_cast<unsigned long>(size), total);
  xexit(1);
}

void xexit(int status) {
  std::exit(status);
}

void* xmalloc(std::size_t size) {
  if (size == 0) size = 1;
  void* p = std::malloc(size);
  if (p == nullptr) xmalloc_failed(size);
  return p;
}

void* xcalloc(std::size_t count, std::size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void* p = std::calloc(count, size);
  if (p == nullptr) xmalloc_failed(count * size);
  return p;
}

void* xrealloc(void* old_block, std::size_t size) {
  if (size == 0) size = 1;
  void* p = old_block == nullptr ? std::malloc(size) : std::realloc(old_block, size);
  if (p == nullptr) xmalloc_failed(size);
  return p;
}

char* xstrdup(const char* s) {
  std::size_t len = std::strlen(s) + 1;
  char* copy = static_cast<char*>(xmalloc(len));
  std::memcpy(copy, s, len);
  return copy;
}

const char* xstrerror(int errnum) {
  const char* text = std::strerror(errnum);
  if (text != nullptr) return text;
  std::sprintf(errno_text_buffer, "undocumented error #%d", errnum);
  return errno_text_buffer;
}

}  // namespace tov
