// Process execution: a pipeline of child processes whose standard streams are
// joined by pipes or temporary files. The public face of the subsystem.
//
// Ownership: a pipeline owns its streams (except the write stream of
// pex_input_pipe, which the caller closes), its temporary names and files, and
// releases them in pex_free. It borrows program_name, temp_base and every file
// name the caller passes; those must stay valid as long as the pipeline uses
// them. Message texts returned by the operations are static.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace tov {

// Pipeline flags, given to pex_init.
enum : int {
  PEX_TIME_STAGES = 0x1,   // record each stage's CPU times
  PEX_PREFER_PIPES = 0x2,  // join stages by pipes instead of temporary files
  PEX_KEEP_TEMPS = 0x4,    // do not delete temporary files at release
};

// Stage flags, given to pex_run for each stage.
enum : int {
  PEX_FINAL_STAGE = 0x1,
  PEX_PATH_SEARCH = 0x2,
  PEX_OUTNAME_SUFFIX = 0x4,
  PEX_MERGE_STDERR = 0x8,
  PEX_BINARY_STDIN = 0x10,
  PEX_BINARY_STDOUT = 0x20,
  PEX_STDERR_TO_PIPE = 0x40,
  PEX_BINARY_STDERR = 0x80,
  PEX_APPEND_STDOUT = 0x100,
  PEX_APPEND_STDERR = 0x200,
  // Linux only, ignored elsewhere: the child asks, before exec, to receive
  // SIGKILL when the process that started it dies
  // (prctl(PR_SET_PDEATHSIG, SIGKILL)); if by then its parent is no longer
  // the process recorded before the start, it kills itself with SIGKILL as
  // that signal would have. A started program then never outlives its
  // starter, even one killed by SIGKILL.
  PEX_DIE_WITH_PARENT = 0x400,
};

// CPU times of one stage.
struct pex_stage_time {
  std::uint64_t user_sec;
  std::uint64_t user_usec;
  std::uint64_t system_sec;
  std::uint64_t system_usec;
};

struct pex_pipeline;

// A new pipeline over the POSIX back end; never null.
pex_pipeline* pex_init(int flags, const char* program_name, const char* temp_base);

// Starts one stage. Null when its child was started; otherwise a static
// message, with the C library error number (or 0) in *error_number.
const char* pex_run_in_environment(pex_pipeline* pipeline, int stage_flags, const char* program,
                                   char* const* arguments, char* const* environment,
                                   const char* outname, const char* errname, int* error_number);
const char* pex_run(pex_pipeline* pipeline, int stage_flags, const char* program,
                    char* const* arguments, const char* outname, const char* errname,
                    int* error_number);

// A stream to write the first stage's input into a file. Owned by the
// pipeline: do not close it; the next stage start does. Null with errno set.
std::FILE* pex_input_file(pex_pipeline* pipeline, int stage_flags, const char* name);
// A stream over a pipe that the first stage reads. Owned by the caller, who
// closes it to end the input. Needs PEX_PREFER_PIPES. Null with errno set.
std::FILE* pex_input_pipe(pex_pipeline* pipeline, int binary);

// Wait statuses of the first `count` stages; 1, or 0 when a wait failed.
int pex_get_status(pex_pipeline* pipeline, int count, int* statuses);
// Process ids of the first `count` started stages, in start order, whether or
// not they were waited for; entries beyond the started stages are set to -1.
// Returns how many entries name a stage. Does not wait. An id stays valid as
// long as its stage has not been waited for.
int pex_get_pids(pex_pipeline* pipeline, int count, pid_t* pids);
// CPU times of the first `count` stages; 0 when a wait failed or none were recorded.
int pex_get_times(pex_pipeline* pipeline, int count, pex_stage_time* times);

// Streams over the last non-final stage's output and the error pipe; owned by
// the pipeline (pex_free closes them). Null when there is nothing to read.
std::FILE* pex_read_output(pex_pipeline* pipeline, int binary);
std::FILE* pex_read_err(pex_pipeline* pipeline, int binary);

// Releases the pipeline and everything it owns; children never waited for
// receive SIGTERM and are then waited for.
void pex_free(pex_pipeline* pipeline);

// Runs one program and waits for it. Null with *status set, or a static
// message with *error_number set.
const char* pex_one(int stage_flags, const char* program, char* const* arguments,
                    const char* program_name, const char* outname, const char* errname,
                    int* status, int* error_number);

}  // namespace tov
