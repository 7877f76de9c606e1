// Processes in the tests: argument vectors, code run in a forked copy of the
// test, reaping, and a temporary directory of each test process's own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "test_util.h"

namespace tov::test {

// A null-terminated argument vector that owns its strings.
class argv_list {
 public:
  argv_list(std::initializer_list<std::string> words)
      : argv_list(std::vector<std::string>(words)) {}
  explicit argv_list(std::vector<std::string> words);
  // The pointers point into the strings, so the list never moves.
  argv_list(const argv_list&) = delete;
  argv_list& operator=(const argv_list&) = delete;

  char* const* get() const { return pointers_.data(); }
  const char* program() const { return pointers_[0]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Runs `body` in a forked copy of this process and returns the text that it
// returned there, with a note when the copy did not end normally. For code
// that changes what the whole process holds (its standard descriptors, its
// limits) without changing the test's own.
std::string in_subprocess(const std::function<std::string()>& body);

// From now on the kernel refuses the system call `number` to this process,
// with `error`, and to every process it starts (a seccomp filter, which no
// C library function or raw syscall() goes around, kept across exec); for a
// forked copy of the test (in_subprocess). Empty when the filter is in
// place; otherwise why it cannot be (no seccomp here, or a machine whose
// system-call numbers the filter does not know): the caller skips then.
std::string refuse_system_call(long number, int error);
// Why refuse_system_call cannot work here (tried in a forked copy), or empty.
std::string system_call_refusal_unavailable();

// The calling process has no child left, neither running nor a zombie.
::testing::AssertionResult no_children_left();
// Reaps every child, waiting for those still running; how many there were.
int reap_all_children();

// Points TMPDIR at a directory of this test process's own before anything
// chooses the temporary directory (which happens once per process), so that
// tests running side by side do not see one another's temporary files.
class tmpdir_environment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  scratch_dir* dir_ = nullptr;
};

}  // namespace tov::test
