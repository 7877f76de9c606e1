// What only the process-library tests share: the helper child's argument
// vector and directory listings (to see which temporary files a pipeline
// made). Everything else comes from tests/common.
#pragma once

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fd_util.h"
#include "process_util.h"
#include "test_util.h"

namespace tov::test {

// The helper child with a script: its path first, then the script's words.
inline argv_list child_args(std::initializer_list<std::string> script, const char* program) {
  std::vector<std::string> words{program};
  words.insert(words.end(), script.begin(), script.end());
  return argv_list(std::move(words));
}

// The names in a directory, sorted; none when it cannot be read.
inline std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tov::test
