// The parts of relocation that only its own tests and fuzz target reach:
// declared apart from relocate.h, and not installed with it.
#pragma once

namespace tov {

// The component list of `path`: each component with its trailing separator
// run, then the text after the last run; null-terminated, the count goes to
// *count. Null for "" or when memory runs out (then *count is left alone).
// The caller frees each component and then the array.
char** split_directories(const char* path, int* count);

// The worker of make_relative_prefix (resolve_links 1) and of
// make_relative_prefix_ignore_links (resolve_links 0).
char* make_relative_prefix_1(const char* program_path, const char* bin_dir,
                             const char* configured_dir, int resolve_links);

}  // namespace tov
