// What only the process-execution subsystem and its back ends see: the
// pipeline record and the table of back-end operations.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "pex/pex.h"

namespace tov {

struct pex_backend_ops;

// One started stage.
struct pex_stage {
  pid_t pid;
  int process_fd;        // the back end's handle on the process (a pidfd), or -1
  int waited;            // 1 once its wait succeeded
  int status;            // its wait status, once waited
  pex_stage_time times;  // once waited with times taken
};

struct pex_pipeline {
  int flags;
  const char* program_name;  // borrowed
  const char* temp_base;     // borrowed, or null
  int input_fd;              // next stage's input; -1 once complete
  char* input_name;          // name of the file input_fd reads, while it is one
  int input_name_owned;
  int error_pipe_fd;  // untaken error pipe's read end, or -1
  int stage_count;
  pex_stage* stages;    // stage_count of them, in start order
  int waited_count;     // stages, from the first, whose wait succeeded
  int times_taken;      // 1 once a wait pass took the stages' times
  int stop_grace_ms;    // how long release waits after SIGTERM
  pid_t process_group;  // with PEX_PROCESS_GROUP: the group new stages join; 0: none yet
  std::FILE* input_stream;
  std::FILE* output_stream;
  std::FILE* error_stream;
  int temp_count;
  char** temp_names;  // deleted at release
  const pex_backend_ops* ops;
  void* backend_data;
};

// Every slot takes the pipeline first. Slots that wrap one C library call
// return its result with errno set; exec_child and wait return a negative
// value and set a static message and an error number.
//
// exec_child starts a stage in `directory` (null or empty: the caller's) and
// hands over in *process_fd a descriptor on the new process (3 or higher,
// close-on-exec, owned by the pipeline from then on), or -1 where the system
// has none. Once the stage has started it closes in_fd, out_fd and err_fd
// (those above 2); when the start fails they stay the caller's. wait and
// signal are given the stage's pid and that descriptor.
// wait reaps the stage: 1 when it was reaped, 0 when it still ran after
// `timeout_ms` milliseconds (negative: no limit), negative on failure.
// signal sends a signal to the stage if it still runs: 1 when sent, 0 when it
// no longer runs, -1 with errno set on failure.
//
// signal_group sends a signal to the process group `group`: 1 when sent, 0
// when the group has no process left, -1 with errno set on failure. The core
// calls it only while a stage of the group is unwaited.
//
// open_read opens an existing file for reading only; open_write and
// open_read given a null name open the null device.
//
// With PEX_PROCESS_GROUP, exec_child puts the new process into
// `process_group` of the record (0: a new group that it leads) before its
// program starts.
//
// reopen_read gives a second descriptor (3 or higher, close-on-exec) that
// reads from its start the very file open for writing on `fd`, never another
// file put in its place under `name` (the name it was opened by, used only
// where the system cannot reopen the descriptor itself); -1 with errno set
// (ESTALE: the name stands for another file now).
struct pex_backend_ops {
  int (*reopen_read)(pex_pipeline*, int fd, const char* name, int binary);
  int (*open_write)(pex_pipeline*, const char* name, int binary, int append);
  pid_t (*exec_child)(pex_pipeline*, int stage_flags, const char* program, char* const* arguments,
                      char* const* environment, const char* directory, int in_fd, int out_fd,
                      int err_fd, int close_fd, int* process_fd, const char** error_message,
                      int* error_number);
  int (*close)(pex_pipeline*, int fd);
  int (*wait)(pex_pipeline*, pid_t pid, int process_fd, int* status, pex_stage_time* times,
              int timeout_ms, const char** error_message, int* error_number);
  int (*signal)(pex_pipeline*, pid_t pid, int process_fd, int signal_number);
  int (*pipe)(pex_pipeline*, int* fds, int binary);
  std::FILE* (*fdopenr)(pex_pipeline*, int fd, int binary);
  std::FILE* (*fdopenw)(pex_pipeline*, int fd, int binary);
  void (*cleanup)(pex_pipeline*);  // may be null
  int (*open_read)(pex_pipeline*, const char* name, int binary);
  int (*signal_group)(pex_pipeline*, pid_t group, int signal_number);
  // The signals release sends through signal and signal_group, so that the
  // core names none itself: one that asks a stage to end, one that wakes a
  // stopped stage so that it can act on that, one that ends it at once.
  int stop_signal;
  int continue_signal;
  int kill_signal;
};

// The table of the back end this library is built with (the POSIX one),
// which pex_init gives every pipeline; defined by that back end.
const pex_backend_ops* pex_system_ops();

// A new pipeline record over `ops`; never null.
pex_pipeline* pex_init_common(int flags, const char* program_name, const char* temp_base,
                              const pex_backend_ops* ops);

// A name of a stage's file, and whether its receiver owns it.
struct pex_file_name {
  char* text;  // null when no file could be made (errno set)
  bool owned;  // a new string that the receiver frees; else the caller's own, borrowed
};

// Name of the file for a non-final stage's output or pex_input_file's input:
// `name` itself (borrowed, no suffix flag), a new string, or none when the
// file could not be created. When the file is created here and `fd` is not
// null, its descriptor (open for reading and writing, 3 or higher,
// close-on-exec) is handed over in *fd; otherwise *fd is -1 and the
// descriptor, if any, is closed.
pex_file_name temp_file(pex_pipeline* pipeline, int stage_flags, const char* name,
                        int* fd = nullptr);

// A descriptor that the pipeline made and owns, as opposed to -1 (none) or
// 0, 1 and 2, which always stand for the caller's own streams.
constexpr bool pex_owned_fd(int fd) {
  return fd > 2;
}

// Milliseconds of the monotonic clock in *now: 0, or -1 with errno set when
// the clock cannot be read. A wait takes its deadline from a reading rounded
// up and compares it with readings rounded down, so that the deadline is
// never reached early, however often an interruption makes it read the
// clock again. Read only by waits with a time limit, which
// then fail ("clock_gettime") rather than wait without a bound. The C
// library's clock_gettime (the kernel's vDSO on Linux); never std::chrono,
// whose clock lives in the C++ runtime that the wrappers do without.
enum class pex_clock_rounding { down, up };
int pex_monotonic_ms(long long* now, pex_clock_rounding rounding);

// The wait pass: waits for every started stage not yet waited for, in start
// order, even after one wait failed, all within `timeout_ms` milliseconds
// (negative: no limit). 1 when every stage has been waited for; 0 when the
// time ran out first (every stage that had ended by then is reaped all the
// same); -1 when a wait failed, with the last failure's message and error
// number, or when a stage still ran and the clock could not be read
// ("clock_gettime": the time could not be measured, so the pass reaps only
// what has ended). A stage whose wait failed or timed out is left unwaited
// for the next pass.
int pex_wait_pass(pex_pipeline* pipeline, int timeout_ms, const char** error_message,
                  int* error_number);

// The blocking wait pass: 1 when every wait succeeded, else 0 with the last
// failure's message and error number.
int pex_get_status_and_time(pex_pipeline* pipeline, const char** error_message, int* error_number);

}  // namespace tov
