// What only the process-execution subsystem and its back ends see: the
// pipeline record and the table of back-end operations.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "pex/pex.h"

namespace tov {

struct pex_backend_ops;

struct pex_pipeline {
  int flags;
  const char* program_name;  // borrowed
  const char* temp_base;     // borrowed, or null
  int input_fd;              // next stage's input; -1 once complete
  char* input_name;          // next stage's input file; wins over input_fd
  int input_name_owned;
  int error_pipe_fd;         // untaken error pipe's read end, or -1
  int stage_count;
  pid_t* child_ids;
  int* statuses;
  pex_stage_time* stage_times;
  int waited_count;           // stages, from the first, whose wait succeeded
  unsigned char* stage_waited;  // per started stage: 1 once its wait succeeded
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
struct pex_backend_ops {
  int (*open_read)(pex_pipeline*, const char* name, int binary);
  int (*open_write)(pex_pipeline*, const char* name, int binary, int append);
  pid_t (*exec_child)(pex_pipeline*, int stage_flags, const char* program,
                      char* const* arguments, char* const* environment, int in_fd, int out_fd,
                      int err_fd, int close_fd, const char** error_message, int* error_number);
  int (*close)(pex_pipeline*, int fd);
  pid_t (*wait)(pex_pipeline*, pid_t pid, int* status, pex_stage_time* times, int done,
                const char** error_message, int* error_number);
  int (*pipe)(pex_pipeline*, int* fds, int binary);
  std::FILE* (*fdopenr)(pex_pipeline*, int fd, int binary);
  std::FILE* (*fdopenw)(pex_pipeline*, int fd, int binary);
  void (*cleanup)(pex_pipeline*);  // may be null
};

// A new pipeline record over `ops`; never null.
pex_pipeline* pex_init_common(int flags, const char* program_name, const char* temp_base,
                              const pex_backend_ops* ops);

// Name of the file for a non-final stage's output or pex_input_file's input:
// `name` itself (borrowed, no suffix flag), a new string the caller owns, or
// null with errno set when the file could not be created. When the file is
// created here and `fd` is not null, its descriptor (open for writing, 3 or
// higher, close-on-exec) is handed over in *fd; otherwise *fd is -1 and the
// descriptor, if any, is closed.
char* temp_file(pex_pipeline* pipeline, int stage_flags, const char* name, int* fd = nullptr);

// A descriptor that the pipeline made and owns, as opposed to -1 (none) or
// 0, 1 and 2, which always stand for the caller's own streams.
constexpr bool pex_owned_fd(int fd) {
  return fd > 2;
}

// The wait pass: waits for every started stage not yet waited for, in start
// order, even after one wait failed. 1 when every wait succeeded, else 0 with
// the last failure's message and error number; a stage whose wait failed is
// left unwaited for the next pass.
int pex_get_status_and_time(pex_pipeline* pipeline, int done, const char** error_message,
                            int* error_number);

}  // namespace tov
