// Relocation of configured directories relative to the running program, and
// small path helpers. Failures, allocation included, give null.
#pragma once

namespace tov {

// `configured_dir` moved to where `program_path` now sits, judged against the
// configured program directory `bin_dir`. New string (free()), or null when
// no relocation applies. This one resolves symbolic links in the program path.
char* make_relative_prefix(const char* program_path, const char* bin_dir,
                           const char* configured_dir);
// The same with the program path used as found.
char* make_relative_prefix_ignore_links(const char* program_path, const char* bin_dir,
                                        const char* configured_dir);

// Pointer into `path` just after its last "/".
const char* lbasename(const char* path);
const char* unix_lbasename(const char* path);
// Also skips a drive prefix and treats "\" as a separator.
const char* dos_lbasename(const char* path);

// New copy of the canonical path, or of `path` itself when that fails.
char* lrealpath(const char* path);

}  // namespace tov
