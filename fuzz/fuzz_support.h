// Helpers shared by the fuzz targets: a property check that stops the run at
// once, the splitting of an input at its NUL bytes, and a small scratch tree of
// files that inputs can reach through the '%' placeholder.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// A failed property is a finding: say which one, then trap so that libFuzzer
// keeps the input as a crash artifact.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      __builtin_trap();                                                                \
    }                                                                                  \
  } while (0)

namespace tov_fuzz {

// The input cut at every NUL byte; every piece counts, empty ones included,
// so n NUL bytes give n + 1 pieces.
inline std::vector<std::string> split_at_nul(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      pieces.emplace_back();
    else
      pieces.back().push_back(static_cast<char>(data[i]));
  }
  return pieces;
}

// Files the searches can meet, in every state that matters to them: a
// regular executable, a readable non-executable, a directory of the same
// name, links to a file, to a directory and to nothing. The same names
// recur under several directories so that order of search shows.
class scratch_tree {
 public:
  static const scratch_tree& get() {
    static scratch_tree tree;
    return tree;
  }
  const std::string& root() const { return root_; }

  // Every '%' of `text` becomes the tree's root (no trailing "/").
  std::string expand(std::string_view text) const {
    std::string out;
    for (char c : text) {
      if (c == '%')
        out += root_;
      else
        out.push_back(c);
    }
    return out;
  }

 private:
  scratch_tree() {
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tov-fuzz-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root_ = buf.data();
    for (const char* dir : {"bin", "lib", "lib/ar", "lib/tov-ar", "lib/plugin.so", "sub", "usr",
                            "usr/bin", "usr/lib", "usr/lib/tov"})
      make_dir(dir);
    for (const char* exe : {"ar", "tov-ar", "bin/ar", "bin/tov-ar", "usr/bin/tov-ar"})
      make_file(exe, 0755);
    for (const char* plain :
         {"plugin.so", "bin/plugin.so", "sub/ar", "sub/tov-ar", "sub/plugin.so"})
      make_file(plain, 0644);
    make_file("sub/locked", 0);
    make_link("bin/ar", "link-ar");
    make_link("usr/bin/tov-ar", "link-tov-ar");
    make_link("lib", "link-dir");
    make_link("no-such-file", "dangling");
    root_path = root_;
    std::atexit(remove_tree);
  }

  void make_dir(const char* rel) const {
    if (mkdir((root_ + "/" + rel).c_str(), 0755) != 0) fail(rel);
  }
  void make_file(const char* rel, mode_t mode) const {
    std::string path = root_ + "/" + rel;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) fail(rel);
    std::fputs("#!/bin/sh\nexit 0\n", f);
    std::fclose(f);
    if (chmod(path.c_str(), mode) != 0) fail(rel);
  }
  void make_link(const char* target, const char* rel) const {
    if (symlink(target, (root_ + "/" + rel).c_str()) != 0) fail(rel);
  }
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::abort();
  }

  static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return std::remove(path);
  }
  static void remove_tree() {
    if (!root_path.empty()) nftw(root_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  std::string root_;
  static inline std::string root_path;
};

}  // namespace tov_fuzz
