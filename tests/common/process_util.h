// Processes in the tests: argument vectors, code run in a forked copy of the
// test, reaping, and a temporary directory of each test process's own.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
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

// With TOV_TEST_INTERRUPT_MS set to a number of milliseconds, a SIGALRM
// arrives that often for the whole run, caught by a handler without
// SA_RESTART, so that every blocking call of the code under test (a wait, a
// read, a write, a poll, a sleep) is interrupted again and again; ctest runs
// the blocking unit tests a second time that way (tov_test's INTERRUPTED).
// Without the variable it does nothing.
class interruption_environment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Makes a call of the test's own again while a signal interrupts it (-1
// with EINTR), as it must be under the interval timer below.
template <class Call>
auto again_on_eintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Whether the interval timer above is running; how many times it fired.
bool under_interruption();
long interruptions();

}  // namespace tov::test

// A test that cannot work under the interval timer (it uses SIGALRM or the
// interval timer itself, or measures time too tightly for a signal every
// millisecond) skips there, saying why.
#define TOV_SKIP_UNDER_INTERRUPTION(reason)                                  \
  do {                                                                       \
    if (::tov::test::under_interruption())                                   \
      GTEST_SKIP() << "not run under the 1 ms interval timer: " << (reason); \
  } while (0)
