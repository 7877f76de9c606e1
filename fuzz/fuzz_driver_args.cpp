// The driver's handling of its command line, from the wrapper's argument
// vector to the tool's: the "-B" option, the archiver's dash rule and the
// new vector.
//
// Input: the argument vector, elements separated by NUL bytes (element 0
// included, so that a program name beginning with "-B" is covered); an empty
// input is an empty vector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"

namespace {

bool is_b_option(const std::string& arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg[1] == 'B';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> original;
  if (size > 0) original = tov_fuzz::split_at_nul(data, size);
  const std::size_t n = original.size();

  // The vector is built as the system gives it: writable strings, ended by a
  // null pointer.
  std::vector<char*> argv;
  for (std::string& s : original) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::vector<char*> before = argv;

  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t option = none;
  for (std::size_t i = 1; i < n; ++i) {
    if (is_b_option(original[i])) {
      option = i;
      break;
    }
  }

  // A value that no call leaves behind: *value must be written on every path.
  static const char unset[] = "unset";
  int argc = static_cast<int>(n);
  const char* value = unset;
  int taken = tov::driver::take_b_option(&argc, argv.data(), &value);

  const bool bare_last = option != none && original[option].size() == 2 && option == n - 1;
  FUZZ_CHECK((taken == 0) == bare_last);
  if (taken == 0) return 0;

  // What must remain: everything but the option and, for a bare "-B", the
  // element that follows it, in the original order, ended by null.
  std::vector<char*> remaining;
  const char* want_value = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == option) {
      bool joined = original[i].size() > 2;
      want_value = joined ? before[i] + 2 : before[i + 1];
      if (!joined) ++i;
      continue;
    }
    remaining.push_back(before[i]);
  }
  FUZZ_CHECK(value == want_value);
  FUZZ_CHECK(argc >= 0 && static_cast<std::size_t>(argc) == remaining.size());
  const std::size_t left = remaining.size();
  FUZZ_CHECK(argv[left] == nullptr);
  for (std::size_t i = 0; i < left; ++i) FUZZ_CHECK(argv[i] == remaining[i]);

  if (value != nullptr) {
    const char* prefix = tov::driver::b_option_prefix(value);
    std::string v = value;
    // An empty value stands for the working directory, "./".
    std::string want = v.empty() ? "./" : v.back() == '/' ? v : v + "/";
    FUZZ_CHECK(want == prefix);
    if (prefix != value && !v.empty()) std::free(const_cast<char*>(prefix));
  }

  // The archiver's dash rule touches element 1 only, and only when it is
  // neither an option nor a response file.
  char* first = left >= 2 ? argv[1] : nullptr;
  tov::driver::apply_dash_rule(argc, argv.data());
  const bool dashed = first != nullptr && first[0] != '-' && first[0] != '@';
  if (dashed) {
    FUZZ_CHECK(argv[1] != first);
    FUZZ_CHECK(std::string(argv[1]) == std::string("-") + first);
  } else if (left >= 2) {
    FUZZ_CHECK(argv[1] == first);
  }
  for (std::size_t i = 0; i < left; ++i)
    if (i != 1) FUZZ_CHECK(argv[i] == remaining[i]);
  FUZZ_CHECK(argv[left] == nullptr);

  static const char tool[] = "tool";
  static const char plugin[] = "plugin";
  char** args = tov::driver::make_tool_arguments(argc, argv.data(), tool, plugin);
  FUZZ_CHECK(args[0] == tool);
  FUZZ_CHECK(std::strcmp(args[1], "--plugin") == 0);
  FUZZ_CHECK(args[2] == plugin);
  const std::size_t passed = left > 1 ? left - 1 : 0;
  for (std::size_t i = 0; i < passed; ++i) FUZZ_CHECK(args[3 + i] == argv[i + 1]);
  FUZZ_CHECK(args[3 + passed] == nullptr);

  std::free(args);
  if (dashed) std::free(argv[1]);
  return 0;
}
