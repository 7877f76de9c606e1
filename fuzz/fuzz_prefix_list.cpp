// Splitting of ":"-separated prefix strings and the file search along the
// resulting list.
//
// Input: pieces separated by NUL bytes:
//   0  the prefix string given to prefix_from_string
//   1  the file name searched for (no search when absent)
//   2  its first byte's low three bits are the access mode (default R_OK)
//   3  a prefix put at the front with add_prefix_begin (none when absent)
// Every '%' stands for the scratch tree's root, so that inputs can reach
// files of each kind by absolute and by relative prefixes alike.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "search/prefix_list.h"

namespace {

std::vector<std::string> expected_prefixes(const std::string& paths) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = paths.find(':', start);
    std::string part =
        paths.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (part.empty())
      part = "./";
    else if (part.back() != '/')
      part += '/';
    out.push_back(part);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

bool acceptable(const std::string& candidate, int mode) {
  struct stat st;
  return stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         access(candidate.c_str(), mode) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tov_fuzz::scratch_tree& tree = tov_fuzz::scratch_tree::get();
  std::vector<std::string> pieces = tov_fuzz::split_at_nul(data, size);
  const std::string paths = tree.expand(pieces[0]);

  tov::path_prefix list{};
  tov::prefix_from_string(paths.c_str(), &list);

  const std::vector<std::string> want = expected_prefixes(paths);
  std::size_t colons = static_cast<std::size_t>(std::count(paths.begin(), paths.end(), ':'));
  FUZZ_CHECK(want.size() == colons + 1);

  std::vector<std::string> got;
  std::size_t longest = 0;
  for (const tov::prefix_entry* e = list.entries; e != nullptr; e = e->next) {
    std::string dir = e->dir;
    FUZZ_CHECK(!dir.empty() && dir.back() == '/');
    longest = std::max(longest, dir.size());
    got.push_back(dir);
  }
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(list.longest >= 0 && static_cast<std::size_t>(list.longest) == longest);

  if (pieces.size() > 3) {
    // A prefix at the front is taken unchanged, "/" or not, and only ever
    // raises `longest`.
    const std::string front = tree.expand(pieces[3]);
    tov::add_prefix_begin(&list, front.c_str());
    FUZZ_CHECK(list.entries != nullptr && front == list.entries->dir);
    FUZZ_CHECK(static_cast<std::size_t>(list.longest) == std::max(longest, front.size()));
    got.insert(got.begin(), front);
  }

  if (pieces.size() > 1) {
    const std::string name = tree.expand(pieces[1]);
    int mode = pieces.size() > 2 && !pieces[2].empty() ? (pieces[2][0] & 7) : R_OK;
    char* found = tov::find_a_file(&list, name.c_str(), mode);

    // The first prefix under which the name is an acceptable file wins; an
    // absolute name stands alone and needs only the access check.
    std::string expected;
    bool expect_found = false;
    if (!name.empty() && name[0] == '/') {
      expect_found = access(name.c_str(), mode) == 0;
      expected = name;
    } else {
      for (const std::string& dir : got) {
        if (acceptable(dir + name, mode)) {
          expect_found = true;
          expected = dir + name;
          break;
        }
      }
    }
    FUZZ_CHECK((found != nullptr) == expect_found);
    if (found != nullptr) {
      FUZZ_CHECK(expected == found);
      if (name[0] != '/') {
        struct stat st;
        FUZZ_CHECK(stat(found, &st) == 0 && !S_ISDIR(st.st_mode));
      }
    }
    std::free(found);
  }

  // Released after every run, so that leak detection keeps its meaning.
  tov::free_path_prefix(&list);
  FUZZ_CHECK(list.entries == nullptr && list.longest == 0);
  return 0;
}
