// The refusal harness: runs a scenario in a process of its own under a
// seccomp filter that hands one system call to a supervisor in the test
// process (SECCOMP_RET_USER_NOTIF). The supervisor counts the calls the
// scenario makes while its window is open and refuses the chosen ones with
// the chosen error number; every other call goes on unchanged
// (SECCOMP_USER_NOTIF_FLAG_CONTINUE). Being the kernel's, the filter sees
// every call, whether made through a C library function or a raw syscall().
//
// Only the scenario process itself sees refusals, or, when asked, the
// children it has started before they replace their image (the vfork child
// of a stage start); the programs they start run untouched.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tov::test::refusal {

// The system call's number on this machine, or -1 when it has none.
int syscall_number(const std::string& name);
// The name of a system call number, or its number as text.
std::string syscall_name(int number);

// Why the harness cannot run here (no seccomp user notification), or empty.
std::string unavailable();
// Whether this run must not skip what the harness cannot run: as root, or
// with TOV_REQUIRE_REAL_TOOLS set (scripts/test.sh and CI set it).
bool required();

enum class mode {
  once,     // only the nth call is refused
  from_on,  // the nth call and every one after it
};

enum class side {
  caller,  // the scenario process
  child,   // a child of the scenario that runs the scenario's image still
};

struct refusal {
  int number = -1;  // the system call; -1: nothing is refused or counted
  int error = 0;
  int nth = 1;  // counted from 1
  mode how = mode::once;
  side where = side::caller;
};

// A scenario: prepare() and verify() run outside the window, operate() in
// it. verify() returns what it found wrong ("" when the results hold); it
// must release everything prepare() and operate() made. The object is made,
// used and destroyed in the scenario process.
class scenario {
 public:
  virtual ~scenario() = default;
  virtual void prepare() {}
  virtual void operate() = 0;
  virtual std::string verify() = 0;
};

struct outcome {
  // What the scenario and the harness's own checks found wrong: the
  // scenario's verdict, a descriptor or child left behind, the caller's
  // memory changed, a window longer than its bound, a scenario that did not
  // end. Empty when every invariant held.
  std::string problems;
  int calls = 0;    // calls of the system call made on its side in the window
  int refused = 0;  // how many of them were refused
  long long window_ms = 0;
  // With a census: every system call the scenario process made in the
  // window, and every one its children made there before their exec.
  std::set<int> census;
  std::set<int> child_census;
};

struct run_options {
  refusal refuse;
  long long bound_ms = 10000;  // how long the window may take
  bool census = false;         // hand every system call to the supervisor and list them
  int deadline_seconds = 90;   // the whole run; the scenario is killed after it
};

// Runs a scenario made by `make` (called in the scenario process) as the
// options say.
outcome run(const std::function<std::unique_ptr<scenario>()>& make, const run_options& options);

}  // namespace tov::test::refusal
