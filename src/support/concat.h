// String building over null-terminated lists of strings.
#pragma once

#include <cstddef>

namespace tov {

// Buffer that concat_copy2 fills; the caller sets and sizes it.
extern char* concat_shared_buffer;

// Sum of strlen of the strings of the list (ended by a null pointer).
std::size_t concat_length(const char* first, ...) __attribute__((sentinel));

// Copies the joined list into `dst` (at least concat_length + 1 bytes); returns dst.
char* concat_copy(char* dst, const char* first, ...) __attribute__((sentinel));

// As concat_copy, into concat_shared_buffer; returns concat_shared_buffer.
char* concat_copy2(const char* first, ...) __attribute__((sentinel));

// One new exact-size block (owned by the caller) holding the joined list.
char* concat(const char* first, ...) __attribute__((sentinel));

// As concat, then frees `old` (which may itself appear in the list).
char* reconcat(char* old, const char* first, ...) __attribute__((sentinel));

}  // namespace tov
