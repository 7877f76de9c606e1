// Process execution: a pipeline of child processes whose standard streams are
// joined by pipes or temporary files. The C-style public face of the
// subsystem; process.h is the C++ face over it.
//
// Ownership: a pipeline owns its streams (except the write stream of
// pex_input_pipe, which the caller closes), every descriptor it makes (except
// those that pex_input_pipe_fd, pex_read_output_fd and pex_read_err_fd hand
// over, which the caller closes), its temporary names and files, and
// releases them in pex_free. It borrows
// program_name, temp_base and every file name the caller passes; those must
// stay valid as long as the pipeline uses them. A stage's program, arguments,
// environment and directory are read during the start alone. Message texts
// returned by the operations are static.
//
// Descriptors: 0, 1 and 2 always stand for the caller's own standard
// streams, also when the caller has closed them; every descriptor the
// pipeline makes for itself (pipes, files, process descriptors, the streams
// it hands out) is numbered 3 or higher and close-on-exec from its creation,
// so no child started meanwhile, by this thread or another, inherits one it
// was not given. A process that another thread forks without starting a
// program inherits a copy of every descriptor the caller holds at that
// moment, these among them (a reader of such a pipe sees end of file only
// once that process has closed its copy or ended).
//
// Starts: a stage start is reported as started only when its child started
// its program (a child that a signal kills before that counts as started;
// its status shows the signal). A start never waits for a process another
// thread forked: the child reports a failure through the memory it shares
// with the caller until its program starts. Where that memory is not shared
// (a system, or a tool running the program such as a thread sanitizer or
// valgrind, that makes vfork a fork) the child reports through a
// close-on-exec pipe instead, which a process's first start also makes to
// learn which holds; where it is not shared, a start reads that pipe until
// the child's program starts, and a process another thread forks meanwhile
// delays it until that process starts a program or ends. A start that needs
// something it cannot make (that pipe, a process, a signal mask) fails with
// the failed call's name and error number.
//
// Children: a pipeline signals and reaps only the processes it started.
// Where the kernel has process descriptors (Linux 5.3 and later; waiting
// through one needs 5.4) it holds one for each stage from the moment the
// stage starts, and signals and waits through it, so a stage that someone
// else has reaped (an application's own SIGCHLD handler calling
// waitpid(-1, ...)) is never confused with a later process that got the same
// id. Elsewhere, and for a stage whose descriptor could not be made (no
// descriptor left) or where the system refuses to signal or wait through
// one, a stage is signalled and reaped by its pid, and signalled only while
// the system still reports it as a running child of the caller.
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
  // The stages that run at once form one new process group, as a shell job
  // does: the first of them leads it and the others join it. pex_signal and
  // release signal the whole group (grandchildren included) while a stage
  // of it has not been waited for; once every stage has been waited for,
  // the group is signalled no more, since its id could then name another
  // group. In temporary-file mode each stage starts after the ones before
  // it have been waited for, and so leads a group of its own.
  PEX_PROCESS_GROUP = 0x8,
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
  // The child is killed (SIGKILL) when the
  // thread that started it ends, and kills itself before its program starts
  // if the calling process is already gone. Set before the program starts
  // and cleared by the system when a set-user-ID program is started. Where
  // the kernel refuses it (prctl refused, as by a seccomp filter), the start
  // fails with "prctl" and the refusal's error number before the program
  // ran, so the caller may start it again without the flag.
  PEX_DIE_WITH_PARENT = 0x400,
  // The final stage's standard output, or the stage's error output, goes to
  // the null device (the output name, or the error name, is then ignored).
  PEX_NULL_STDOUT = 0x800,
  PEX_NULL_STDERR = 0x1000,
};

// CPU times of one stage.
struct pex_stage_time {
  std::uint64_t user_sec;
  std::uint64_t user_usec;
  std::uint64_t system_sec;
  std::uint64_t system_usec;
};

struct pex_pipeline;

// How long pex_free waits, in milliseconds, for stages that it has asked to
// end (SIGTERM and SIGCONT) before it kills them (SIGKILL), unless
// pex_set_stop_grace gave another time.
constexpr int PEX_DEFAULT_STOP_GRACE_MS = 1000;

// A new pipeline over the POSIX back end, which the caller releases with
// pex_free; never null.
pex_pipeline* pex_init(int flags, const char* program_name, const char* temp_base);

// Starts one stage. Null when its child started its program (see Starts
// above); otherwise a static message, with the C library error number (or 0)
// in *error_number. A stage
// whose temporary file cannot be made (a full disk, no descriptor left, an
// unusable temporary directory) gives "could not create temporary file" with
// the error number of the failed creation; the calling process goes on.
//
// `environment` is the stage's whole environment (null: the caller's); with
// PEX_PATH_SEARCH the program is looked up along that environment's PATH.
// `outname` names the final stage's output file (null: the caller's standard
// output), which is kept. For a stage that is not final, in temporary-file
// mode, it names the file that joins the stage to the next (null: a new
// temporary file); that file is deleted at release unless PEX_KEEP_TEMPS is
// set, also when the caller named it. With PEX_OUTNAME_SUFFIX, `outname` goes
// after temp_base (for a stage that is not final, in a pipeline without
// temp_base, at the end of a new temporary name). `errname` names the stage's
// error output file (null: the caller's standard error, or the error pipe
// with PEX_STDERR_TO_PIPE), which is kept.
const char* pex_run_in_environment(pex_pipeline* pipeline, int stage_flags, const char* program,
                                   char* const* arguments, char* const* environment,
                                   const char* outname, const char* errname, int* error_number);
const char* pex_run(pex_pipeline* pipeline, int stage_flags, const char* program,
                    char* const* arguments, const char* outname, const char* errname,
                    int* error_number);
// As pex_run_in_environment, but the child enters `directory` before its
// program starts (null or empty: the caller's working directory stays), so a
// relative program name, and a relative entry of the PATH searched, are taken
// from there. The caller's own working directory never changes. A directory
// the child cannot enter fails the start with "chdir" and the error number of
// the failed change.
const char* pex_run_in_directory(pex_pipeline* pipeline, int stage_flags, const char* program,
                                 char* const* arguments, char* const* environment,
                                 const char* directory, const char* outname, const char* errname,
                                 int* error_number);

// A stream to write the first stage's input into a file. Owned by the
// pipeline: do not close it; the next stage start does. Null with errno set.
// A file the pipeline names itself (no name, or a suffix) is deleted at
// release unless PEX_KEEP_TEMPS is set; a file the caller names is kept.
std::FILE* pex_input_file(pex_pipeline* pipeline, int stage_flags, const char* name);
// A stream over a pipe that the first stage reads. Owned by the caller, who
// closes it to end the input. Needs PEX_PREFER_PIPES. Null with errno set.
std::FILE* pex_input_pipe(pex_pipeline* pipeline, int binary);

// The first stage reads the existing file `name` (null: the null device),
// opened read-only now: it is never created, cut or written. 0, or -1 with
// errno set (EINVAL after a stage start or another input).
int pex_input_open(pex_pipeline* pipeline, const char* name);
// As pex_input_pipe, but the write end of the pipe is handed over as a
// descriptor (3 or higher, close-on-exec) that the caller owns and closes to
// end the input; -1 with errno set.
int pex_input_pipe_fd(pex_pipeline* pipeline);

// Wait statuses of the first `count` stages (entries beyond the started
// stages are set to 0); 1, or 0 when a wait failed, with the failed wait's
// error number in errno (ECHILD for a stage that someone else has reaped). A
// wait interrupted by a signal is made again. A stage whose wait failed
// stays unwaited: a later call, or pex_free, waits for it again, and the
// caller's array is never filled from a wait that did not happen.
int pex_get_status(pex_pipeline* pipeline, int count, int* statuses);
// Process ids of the first `count` started stages, in start order, whether or
// not they were waited for; entries beyond the started stages are set to -1.
// Returns how many entries name a stage. Does not wait. An id names the
// stage's process until the stage is waited for (by the pipeline, or by
// someone else: then the system may give the id to a new process).
int pex_get_pids(pex_pipeline* pipeline, int count, pid_t* pids);
// CPU times of the first `count` stages; 0 when a wait failed (errno set as
// by pex_get_status) or none were recorded.
int pex_get_times(pex_pipeline* pipeline, int count, pex_stage_time* times);

// Waits at most `timeout_ms` milliseconds (0: never blocks; negative: no
// limit) for every started stage to end, and reaps those that have. 1 when
// every stage has been waited for (pex_get_status and pex_get_times then
// return at once); 0 when the time ran out first: the stages still running
// go on, and the statuses of those reaped meanwhile are kept; -1 when a wait
// failed, with its error number in errno, or when a stage still ran and the
// monotonic clock could not be read (with the clock's error number): a wait
// with a limit never waits without one, and reaps only what has ended then.
int pex_wait_timeout(pex_pipeline* pipeline, int timeout_ms);

// Sends `signal_number` to every started stage that has not been waited for
// and still runs; where the system has process descriptors, never to a
// process this pipeline did not start (elsewhere, see Children above).
// Returns how many stages were signalled, or -1 with errno set when the
// system refused the signal for a stage (the others are signalled all the
// same); a stage that has ended is no failure. With PEX_PROCESS_GROUP the
// signal goes to the whole group instead, while a stage of it is unwaited,
// and counts as one.
int pex_signal(pex_pipeline* pipeline, int signal_number);

// How long pex_free waits for stages to end after asking them to; a
// negative time counts as 0. PEX_DEFAULT_STOP_GRACE_MS until set.
void pex_set_stop_grace(pex_pipeline* pipeline, int milliseconds);

// Streams over the last non-final stage's output and the error pipe, each
// given once; owned by the pipeline (pex_free closes them). Null when there
// is nothing to read, or with errno set when the stream could not be made
// (or, for the output, a wait failed). In temporary-file mode the output is
// read once every stage has ended (pex_read_output waits for them), through
// a descriptor made when the file was created, never by its name again.
// Taking a pipe completes the pipeline: a further stage start fails with
// "pipeline already complete". Taking a file leaves it open: the next stage
// reads the caller's standard input.
std::FILE* pex_read_output(pex_pipeline* pipeline, int binary);
std::FILE* pex_read_err(pex_pipeline* pipeline, int binary);
// The same two, handed over as descriptors (3 or higher, close-on-exec) that
// the caller owns and closes, instead of streams: -1 when there is nothing
// to read (errno untouched), or with errno set when a wait failed. Either
// the stream or the descriptor is given, once.
int pex_read_output_fd(pex_pipeline* pipeline);
int pex_read_err_fd(pex_pipeline* pipeline);

// Releases the pipeline and everything it owns, and always returns. Stages
// not yet waited for that still run receive SIGTERM and SIGCONT (a stopped
// process acts on nothing else; with PEX_PROCESS_GROUP the whole group
// receives them); those still running after the stop grace receive SIGKILL
// (likewise); every stage is then reaped, so none is left behind as a
// zombie. A stage that someone else has reaped is left alone; one that the
// system does not let the pipeline kill (EPERM) is waited for a further
// stop grace, and left running if it still runs then.
void pex_free(pex_pipeline* pipeline);

// Runs one program and waits for it. Null with *status set, or a static
// message with *error_number set.
const char* pex_one(int stage_flags, const char* program, char* const* arguments,
                    const char* program_name, const char* outname, const char* errname, int* status,
                    int* error_number);

}  // namespace tov
