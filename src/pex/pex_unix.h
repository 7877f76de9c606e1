// The POSIX back end of the process-execution subsystem.
#pragma once

#include "pex/pex_backend.h"

namespace tov {

extern const pex_backend_ops pex_unix_ops;

// The record a child writes into the report pipe when it cannot start its
// program. Never leaves the parent and the child of one exec_child call.
struct pex_exec_failure {
  const char* failed_call;  // "dup2", "close", "chdir", "setpgid", "prctl", "execv", "execvp";
                            // null: nothing failed
  int error_number;
};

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
