// The process's temporary directory and unique, empty temporary files.
#pragma once

namespace tov {

// The chosen temporary directory, ending in "/"; chosen once per process
// from TMPDIR, TMP, TEMP, /tmp, /var/tmp, else ".". Not to be freed.
const char* choose_tmpdir();

// Creates an empty file named <tmpdir><prefix>XXXXXX<suffix> and returns its
// name (owned by the caller). A null prefix stands for "cc", a null suffix
// for "". Ends the process when the file cannot be created.
char* make_temp_file_with_prefix(const char* prefix, const char* suffix);
char* make_temp_file(const char* suffix);

}  // namespace tov
