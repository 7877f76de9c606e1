// The temporary directory, chosen once per process, and unique temporary files.
#include "support/tempfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/xalloc.h"

namespace tov {

namespace {

char* chosen_tmpdir = nullptr;

bool usable_directory(const char* dir) {
  if (access(dir, R_OK | W_OK | X_OK) != 0) return false;
  struct stat st;
  if (stat(dir, &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

const char* choose_tmpdir() {
  if (chosen_tmpdir != nullptr) return chosen_tmpdir;

  const char* candidates[] = {std::getenv("TMPDIR"), std::getenv("TMP"), std::getenv("TEMP"),
                              "/tmp", "/var/tmp", "/tmp"};
  const char* chosen = ".";
  for (const char* candidate : candidates) {
    if (candidate != nullptr && usable_directory(candidate)) {
      chosen = candidate;
      break;
    }
  }

  // A "/" is added even when the text already ends in one.
  std::size_t length = std::strlen(chosen);
  char* dir = static_cast<char*>(xmalloc(length + 2));
  std::memcpy(dir, chosen, length);
  dir[length] = '/';
  dir[length + 1] = '\0';
  chosen_tmpdir = dir;
  return chosen_tmpdir;
}

char* make_temp_file_with_prefix(const char* prefix, const char* suffix) {
  const char* base = choose_tmpdir();
  if (prefix == nullptr) prefix = "cc";
  if (suffix == nullptr) suffix = "";

  std::size_t base_len = std::strlen(base);
  std::size_t prefix_len = std::strlen(prefix);
  std::size_t suffix_len = std::strlen(suffix);
  char* name = static_cast<char*>(xmalloc(base_len + prefix_len + 6 + suffix_len + 1));
  char* p = name;
  std::memcpy(p, base, base_len);
  p += base_len;
  std::memcpy(p, prefix, prefix_len);
  p += prefix_len;
  std::memcpy(p, "XXXXXX", 6);
  p += 6;
  std::memcpy(p, suffix, suffix_len + 1);

  int fd = mkstemps(name, static_cast<int>(suffix_len));
  if (fd == -1) {
    int saved = errno;
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", base, std::strerror(saved));
    std::_Exit(EXIT_FAILURE);
  }
  if (close(fd) != 0) std::_Exit(EXIT_FAILURE);
  return name;
}

char* make_temp_file(const char* suffix) { return make_temp_file_with_prefix(nullptr, suffix); }

}  // namespace tov
