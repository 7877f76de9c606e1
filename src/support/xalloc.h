// Checked allocation: allocators that never return failure, the one exit
// path of fatal errors, and an error text that is never null.
#pragma once

#include <cstddef>

namespace tov {

// Each returns a block the caller releases with free(); on exhaustion they
// print the out-of-memory report and end the process with status 1.
void* xmalloc(std::size_t size);
void* xcalloc(std::size_t count, std::size_t size);
void* xrealloc(void* old_block, std::size_t size);
char* xstrdup(const char* s);

// Names the program in the out-of-memory report. The string is borrowed and
// must stay valid until exit. The first call also records the program break.
void xmalloc_set_program_name(const char* name);

// Prints the out-of-memory report for `size` bytes and exits with status 1.
[[noreturn]] void xmalloc_failed(std::size_t size);

// Ends the process through exit(), so streams are flushed and handlers run.
[[noreturn]] void xexit(int status);

// strerror's text, or "undocumented error #N" in a shared buffer when the
// C library has none. Never null; the caller does not own it.
const char* xstrerror(int errnum);

}  // namespace tov
