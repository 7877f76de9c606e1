// The POSIX back end of the process-execution subsystem (Linux with the GNU
// C library; see pex_unix.cpp).
#pragma once

#include "pex/pex_backend.h"

namespace tov {

extern const pex_backend_ops pex_unix_ops;

// The record of a child that cannot start its program: the failed call
// ("sigaction", "dup2", "close", "chdir", "setpgid", "prctl", "kill",
// "pthread_sigmask", "execv", "execvp"; null: nothing failed) and its error
// number. Never leaves the parent and the child of one exec_child call.
struct pex_exec_failure {
  const char* failed_call;
  int error_number;
};

// How a child's failure to start reaches its parent: through the memory that
// a vfork child shares with it, or through a close-on-exec report pipe where
// vfork copies the memory (see pex_unix.cpp). Unknown until the process's
// first start has shown it. For tests, which may choose one; shared_memory
// only where vfork shares the memory.
enum class pex_unix_report_path { unknown, shared_memory, pipe };
pex_unix_report_path pex_unix_get_report_path();
void pex_unix_set_report_path(pex_unix_report_path path);

int pex_unix_reopen_read(pex_pipeline* pipeline, int fd, const char* name, int binary);
int pex_unix_open_write(pex_pipeline* pipeline, const char* name, int binary, int append);
pid_t pex_unix_exec_child(pex_pipeline* pipeline, int stage_flags, const char* program,
                          char* const* arguments, char* const* environment, const char* directory,
                          int in_fd, int out_fd, int err_fd, int close_fd, int* process_fd,
                          const char** error_message, int* error_number);
int pex_unix_close(pex_pipeline* pipeline, int fd);
int pex_unix_wait(pex_pipeline* pipeline, pid_t pid, int process_fd, int* status,
                  pex_stage_time* times, int timeout_ms, const char** error_message,
                  int* error_number);
int pex_unix_signal(pex_pipeline* pipeline, pid_t pid, int process_fd, int signal_number);
int pex_unix_pipe(pex_pipeline* pipeline, int* fds, int binary);
std::FILE* pex_unix_fdopenr(pex_pipeline* pipeline, int fd, int binary);
std::FILE* pex_unix_fdopenw(pex_pipeline* pipeline, int fd, int binary);
void pex_unix_cleanup(pex_pipeline* pipeline);
int pex_unix_open_read(pex_pipeline* pipeline, const char* name, int binary);
int pex_unix_signal_group(pex_pipeline* pipeline, pid_t group, int signal_number);

}  // namespace tov
