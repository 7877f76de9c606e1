// The process's temporary directory and unique, empty temporary files.
#pragma once

namespace tov {

// The chosen temporary directory, absolute and ending in "/"; chosen once
// per process (safely when threads ask at once) from TMPDIR, TMP, TEMP,
// /tmp, /var/tmp, else the working directory. A relative candidate is made
// absolute against the working directory of that moment, so that names made
// in it keep standing for the same files after the process changes
// directory; when the working directory's name cannot be had (it was
// removed, or getcwd is refused), a relative candidate is passed over. A
// candidate must be a readable, writable and searchable directory owned by
// the caller's effective user or by root, and one that other users may write
// to must have the sticky bit; a candidate that fails, the caller's TMPDIR
// included, is passed over for the next. When none passes and the working
// directory has no name either, the result is "./" and no temporary file is
// made: the makers below fail with the error getcwd gave. Not to be freed.
const char* choose_tmpdir();

// Creates an empty file named <tmpdir><prefix>XXXXXX<suffix> and returns its
// name (owned by the caller). A null prefix stands for "cc", a null suffix
// for "". When the file cannot be created (or its descriptor not closed),
// prints why on standard error, after flushing the caller's streams, and ends
// the process with status 1 through xexit.
char* make_temp_file_with_prefix(const char* prefix, const char* suffix);
char* make_temp_file(const char* suffix);

// As make_temp_file_with_prefix, but a failure returns null with errno set
// and the process goes on. When `fd` is not null the new file's descriptor
// (open for reading and writing, 3 or higher, close-on-exec) is handed over
// in *fd instead of being closed.
char* try_make_temp_file(const char* prefix, const char* suffix, int* fd);

// Creates a new file, exclusively and with mode 0600, from a template whose
// six "X" characters before its last `suffix_length` characters are replaced
// (the template then holds the name). Its descriptor is 3 or higher and
// close-on-exec; -1 with errno set on failure, and no file is left.
int create_temp_file(char* name_template, int suffix_length);

}  // namespace tov
