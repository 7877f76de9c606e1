// The portable core of a pipeline: creation, stage starts, first-stage input
// and the wait pass. Portable only: every descriptor, pipe, child and wait goes
// through the pipeline's back-end table; the temporary files that the core
// names itself are created by the support library, which hands over their
// descriptors (temp_file closes one itself only for a caller that wants none).
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pex/pex_backend.h"
#include "support/concat.h"
#include "support/tempfile.h"
#include "support/xalloc.h"

namespace tov {

namespace {

// Files on this list are deleted at release; the list owns `name` from now on.
void record_temp_name(pex_pipeline* pipeline, char* name) {
  pipeline->temp_names = static_cast<char**>(xrealloc(
      pipeline->temp_names, sizeof(char*) * static_cast<std::size_t>(pipeline->temp_count + 1)));
  pipeline->temp_names[pipeline->temp_count++] = name;
}

// The error exit of a stage start: closes what this start opened or took over
// and leaves the next-input settings in place, but for a next input that it
// closes. Descriptors 0, 1 and 2 are the caller's own and are never closed
// here.
const char* abandon_stage(pex_pipeline* pipeline, int in_fd, int out_fd, int err_fd,
                          const char* message) {
  int saved_errno = errno;
  if (pex_owned_fd(in_fd)) {
    pipeline->ops->close(pipeline, in_fd);
    // A stage whose own output (pipe or file) could not be made was reading
    // the pipeline's next input; that descriptor is gone now, and keeping
    // its number would close it a second time at release.
    if (in_fd == pipeline->input_fd) pipeline->input_fd = -1;
  }
  if (pex_owned_fd(out_fd)) pipeline->ops->close(pipeline, out_fd);
  if (pex_owned_fd(err_fd)) pipeline->ops->close(pipeline, err_fd);
  errno = saved_errno;
  return message;
}

}  // namespace

pex_pipeline* pex_init_common(int flags, const char* program_name, const char* temp_base,
                              const pex_backend_ops* ops) {
  auto* pipeline = static_cast<pex_pipeline*>(xmalloc(sizeof(pex_pipeline)));
  pipeline->flags = flags;
  pipeline->program_name = program_name;
  pipeline->temp_base = temp_base;
  pipeline->input_fd = 0;
  pipeline->input_name = nullptr;
  pipeline->input_name_owned = 0;
  pipeline->error_pipe_fd = -1;
  pipeline->stage_count = 0;
  pipeline->stages = nullptr;
  pipeline->waited_count = 0;
  pipeline->times_taken = 0;
  pipeline->stop_grace_ms = PEX_DEFAULT_STOP_GRACE_MS;
  pipeline->process_group = 0;
  pipeline->input_stream = nullptr;
  pipeline->output_stream = nullptr;
  pipeline->error_stream = nullptr;
  pipeline->temp_count = 0;
  pipeline->temp_names = nullptr;
  pipeline->ops = ops;
  pipeline->backend_data = nullptr;
  return pipeline;
}

pex_file_name temp_file(pex_pipeline* pipeline, int stage_flags, const char* name, int* fd) {
  if (fd != nullptr) *fd = -1;
  if (name != nullptr) {
    // Without the suffix flag the caller's own string is the name; the
    // pipeline borrows it and never frees it.
    if ((stage_flags & PEX_OUTNAME_SUFFIX) == 0) return {const_cast<char*>(name), false};
    if (pipeline->temp_base != nullptr) return {concat(pipeline->temp_base, name, nullptr), true};
    return {try_make_temp_file(nullptr, name, fd), true};
  }
  if (pipeline->temp_base == nullptr) return {try_make_temp_file(nullptr, nullptr, fd), true};

  std::size_t base_length = std::strlen(pipeline->temp_base);
  char* name_template;
  if (base_length >= 6 && std::strcmp(pipeline->temp_base + base_length - 6, "XXXXXX") == 0)
    name_template = xstrdup(pipeline->temp_base);
  else
    name_template = concat(pipeline->temp_base, "XXXXXX", nullptr);
  int made = create_temp_file(name_template, 0);
  if (made < 0) {
    int saved_errno = errno;
    std::free(name_template);
    errno = saved_errno;
    return {nullptr, true};
  }
  if (fd != nullptr)
    *fd = made;
  else
    close(made);
  return {name_template, true};
}

namespace {

// What one step of a stage start gives: a descriptor, or a static message
// (with the error number stored by the step).
struct stage_fd {
  int fd;
  const char* message;
};

stage_fd step_failed(int* error_number, int error, const char* message) {
  *error_number = error;
  return {-1, message};
}

// The next input is no longer a file by name: its name is dropped (freed if
// the pipeline owns it; a name on the temporary list stays there).
void drop_input_name(pex_pipeline* pipeline) {
  if (pipeline->input_name_owned) std::free(pipeline->input_name);
  pipeline->input_name = nullptr;
  pipeline->input_name_owned = 0;
}

// The stage's standard input: what the stage before left (its pipe's read
// end, or a descriptor that reads its file from the start), the first
// stage's input, or the caller's own.
stage_fd take_input(pex_pipeline* pipeline, int* error_number) {
  // Closing the input stream flushes what the caller wrote into the file
  // that the first stage is about to read.
  if (pipeline->input_stream != nullptr) {
    int result = std::fclose(pipeline->input_stream);
    pipeline->input_stream = nullptr;
    if (result != 0) return step_failed(error_number, errno, "closing pipeline input file");
  }
  if (pipeline->input_name != nullptr) {
    // Every earlier stage must have finished writing the file first.
    const char* message = nullptr;
    if (!pex_get_status_and_time(pipeline, &message, error_number)) return {-1, message};
    drop_input_name(pipeline);
  }
  if (pipeline->input_fd < 0) return step_failed(error_number, 0, "pipeline already complete");
  return {pipeline->input_fd, nullptr};
}

// A non-final stage's output into a file, which becomes the next input. The
// file is opened for writing by name at most once, and the next stage (or
// pex_read_output) reads it through a descriptor that reopen_read makes now
// from that very open (where the system cannot, from the name, checked to be
// the same file): whoever renames another file into its place later changes
// nothing.
stage_fd open_file_output(pex_pipeline* pipeline, int stage_flags, const char* outname,
                          int* error_number) {
  const pex_backend_ops* ops = pipeline->ops;
  int made_fd;
  pex_file_name name = temp_file(pipeline, stage_flags, outname, &made_fd);
  if (name.text == nullptr)
    return step_failed(error_number, errno, "could not create temporary file");
  const bool kept = (pipeline->flags & PEX_KEEP_TEMPS) != 0;
  // Even a file the caller named is deleted at release; the list then holds
  // a copy and the caller's string stays borrowed.
  if (!kept) record_temp_name(pipeline, name.owned ? name.text : xstrdup(name.text));

  const int binary = (stage_flags & PEX_BINARY_STDOUT) != 0 ? 1 : 0;
  const int out_fd = made_fd >= 0 ? made_fd
                                  : ops->open_write(pipeline, name.text, binary,
                                                    (stage_flags & PEX_APPEND_STDOUT) != 0 ? 1 : 0);
  const char* message = nullptr;
  int reader = -1;
  if (out_fd < 0) {
    message = "open temporary output file";
  } else {
    reader = ops->reopen_read(pipeline, out_fd, name.text, binary);
    if (reader < 0) message = "open temporary file";
  }
  if (message != nullptr) {
    int saved_errno = errno;
    if (out_fd >= 0) ops->close(pipeline, out_fd);
    if (kept && name.owned) std::free(name.text);
    return step_failed(error_number, saved_errno, message);
  }
  pipeline->input_name = name.text;
  pipeline->input_name_owned = kept && name.owned ? 1 : 0;
  pipeline->input_fd = reader;
  return {out_fd, nullptr};
}

// The stage's standard output, and what the next stage will read.
stage_fd open_output(pex_pipeline* pipeline, int stage_flags, const char* outname,
                     int* error_number) {
  const pex_backend_ops* ops = pipeline->ops;
  const int binary = (stage_flags & PEX_BINARY_STDOUT) != 0 ? 1 : 0;
  const int append = (stage_flags & PEX_APPEND_STDOUT) != 0 ? 1 : 0;
  if ((stage_flags & PEX_FINAL_STAGE) != 0) {
    // Complete before the open is tried, so a failed final stage still ends
    // the pipeline.
    pipeline->input_fd = -1;
    int out_fd;
    if ((stage_flags & PEX_NULL_STDOUT) != 0) {
      out_fd = ops->open_write(pipeline, nullptr, binary, 0);
    } else if (outname == nullptr) {
      return {1, nullptr};
    } else if ((stage_flags & PEX_OUTNAME_SUFFIX) != 0) {
      // A null temp_base ends the list at once: the name is empty and the
      // open fails.
      char* joined = concat(pipeline->temp_base, outname, nullptr);
      out_fd = ops->open_write(pipeline, joined, binary, append);
      int saved_errno = errno;
      std::free(joined);
      errno = saved_errno;
    } else {
      out_fd = ops->open_write(pipeline, outname, binary, append);
    }
    if (out_fd < 0) return step_failed(error_number, errno, "open temporary output file");
    return {out_fd, nullptr};
  }
  if ((pipeline->flags & PEX_PREFER_PIPES) != 0) {
    int fds[2];
    if (ops->pipe(pipeline, fds, binary) < 0) return step_failed(error_number, errno, "pipe");
    pipeline->input_fd = fds[0];
    return {fds[1], nullptr};
  }
  return open_file_output(pipeline, stage_flags, outname, error_number);
}

// The stage's standard error: a file, the pipeline's error pipe, or the
// caller's own.
stage_fd open_error(pex_pipeline* pipeline, int stage_flags, const char* errname,
                    int* error_number) {
  const int binary = (stage_flags & PEX_BINARY_STDERR) != 0 ? 1 : 0;
  if ((errname != nullptr || (stage_flags & PEX_NULL_STDERR) != 0) &&
      (stage_flags & PEX_STDERR_TO_PIPE) != 0)
    return step_failed(error_number, 0, "both ERRNAME and PEX_STDERR_TO_PIPE specified.");
  if (pipeline->error_pipe_fd != -1)
    return step_failed(error_number, 0, "PEX_STDERR_TO_PIPE used in the middle of pipeline");
  if ((stage_flags & PEX_NULL_STDERR) != 0) {
    int err_fd = pipeline->ops->open_write(pipeline, nullptr, binary, 0);
    if (err_fd < 0) return step_failed(error_number, errno, "open error file");
    return {err_fd, nullptr};
  }
  if (errname != nullptr) {
    int err_fd = pipeline->ops->open_write(pipeline, errname, binary,
                                           (stage_flags & PEX_APPEND_STDERR) != 0 ? 1 : 0);
    if (err_fd < 0) return step_failed(error_number, errno, "open error file");
    return {err_fd, nullptr};
  }
  if ((stage_flags & PEX_STDERR_TO_PIPE) != 0) {
    int fds[2];
    if (pipeline->ops->pipe(pipeline, fds, binary) < 0)
      return step_failed(error_number, errno, "pipe");
    pipeline->error_pipe_fd = fds[0];
    return {fds[1], nullptr};
  }
  return {2, nullptr};
}

}  // namespace

const char* pex_run_in_directory(pex_pipeline* pipeline, int stage_flags, const char* program,
                                 char* const* arguments, char* const* environment,
                                 const char* directory, const char* outname, const char* errname,
                                 int* error_number) {
  const stage_fd in = take_input(pipeline, error_number);
  if (in.message != nullptr) return in.message;
  const stage_fd out = open_output(pipeline, stage_flags, outname, error_number);
  if (out.message != nullptr) return abandon_stage(pipeline, in.fd, -1, -1, out.message);
  const stage_fd err = open_error(pipeline, stage_flags, errname, error_number);
  if (err.message != nullptr) return abandon_stage(pipeline, in.fd, out.fd, -1, err.message);

  // In pipe mode the child must not hold the read end of its own output pipe,
  // or the next stage would never see end of file.
  const int close_fd = (pipeline->flags & PEX_PREFER_PIPES) != 0 ? pipeline->input_fd : -1;
  // A group outlives its stages only while one of them is unwaited: a stage
  // started after that leads a new one.
  const bool grouped = (pipeline->flags & PEX_PROCESS_GROUP) != 0;
  if (grouped && pipeline->waited_count == pipeline->stage_count) pipeline->process_group = 0;
  const char* message = nullptr;
  int process_fd = -1;
  pid_t pid = pipeline->ops->exec_child(pipeline, stage_flags, program, arguments, environment,
                                        directory, in.fd, out.fd, err.fd, close_fd, &process_fd,
                                        &message, error_number);
  if (pid < 0) return abandon_stage(pipeline, in.fd, out.fd, err.fd, message);
  if (grouped && pipeline->process_group == 0) pipeline->process_group = pid;

  ++pipeline->stage_count;
  const auto count = static_cast<std::size_t>(pipeline->stage_count);
  pipeline->stages = static_cast<pex_stage*>(xrealloc(pipeline->stages, sizeof(pex_stage) * count));
  pipeline->stages[count - 1] = pex_stage{pid, process_fd, 0, 0, {0, 0, 0, 0}};
  return nullptr;
}

const char* pex_run_in_environment(pex_pipeline* pipeline, int stage_flags, const char* program,
                                   char* const* arguments, char* const* environment,
                                   const char* outname, const char* errname, int* error_number) {
  return pex_run_in_directory(pipeline, stage_flags, program, arguments, environment, nullptr,
                              outname, errname, error_number);
}

const char* pex_run(pex_pipeline* pipeline, int stage_flags, const char* program,
                    char* const* arguments, const char* outname, const char* errname,
                    int* error_number) {
  return pex_run_in_directory(pipeline, stage_flags, program, arguments, nullptr, nullptr, outname,
                              errname, error_number);
}

std::FILE* pex_input_file(pex_pipeline* pipeline, int stage_flags, const char* in_name) {
  if (pipeline->stage_count != 0 || pex_owned_fd(pipeline->input_fd) ||
      pipeline->input_name != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const pex_backend_ops* ops = pipeline->ops;
  int fd;
  pex_file_name name = temp_file(pipeline, stage_flags, in_name, &fd);
  if (name.text == nullptr) return nullptr;

  // The caller's data may be private: a file made here is written through
  // the descriptor that made it, and is deleted at release like every other
  // temporary file. The first stage reads it through a descriptor that
  // reopen_read makes now from the same open, never by its name later.
  const int binary = (stage_flags & PEX_BINARY_STDOUT) != 0 ? 1 : 0;
  if (fd < 0) fd = ops->open_write(pipeline, name.text, binary, 0);
  const int reader = fd >= 0 ? ops->reopen_read(pipeline, fd, name.text, binary) : -1;
  std::FILE* stream = reader >= 0 ? ops->fdopenw(pipeline, fd, binary) : nullptr;
  if (stream == nullptr) {
    int saved_errno = errno;
    if (reader >= 0) ops->close(pipeline, reader);
    if (fd >= 0) {
      ops->close(pipeline, fd);
      // A file the pipeline named and made (or opened) goes again.
      if (name.owned) std::remove(name.text);
    }
    if (name.owned) std::free(name.text);
    errno = saved_errno;
    return nullptr;
  }
  if (name.owned && (pipeline->flags & PEX_KEEP_TEMPS) == 0) {
    record_temp_name(pipeline, name.text);
    pipeline->input_name_owned = 0;
  } else {
    pipeline->input_name_owned = name.owned ? 1 : 0;
  }
  pipeline->input_name = name.text;
  pipeline->input_fd = reader;
  pipeline->input_stream = stream;
  return stream;
}

namespace {

// Whether the first stage's input can still be chosen: no stage started and
// no input chosen yet.
bool input_open(const pex_pipeline* pipeline) {
  return pipeline->stage_count == 0 && !pex_owned_fd(pipeline->input_fd) &&
         pipeline->input_name == nullptr && pipeline->input_stream == nullptr;
}

}  // namespace

int pex_input_open(pex_pipeline* pipeline, const char* name) {
  if (!input_open(pipeline)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = pipeline->ops->open_read(pipeline, name, 1);
  if (fd < 0) return -1;
  pipeline->input_fd = fd;
  return 0;
}

int pex_input_pipe_fd(pex_pipeline* pipeline) {
  if (!input_open(pipeline) || (pipeline->flags & PEX_PREFER_PIPES) == 0) {
    errno = EINVAL;
    return -1;
  }
  int fds[2];
  if (pipeline->ops->pipe(pipeline, fds, 1) < 0) return -1;
  pipeline->input_fd = fds[0];
  return fds[1];
}

std::FILE* pex_input_pipe(pex_pipeline* pipeline, int binary) {
  if (pipeline->stage_count > 0 || (pipeline->flags & PEX_PREFER_PIPES) == 0 ||
      pex_owned_fd(pipeline->input_fd) || pipeline->input_name != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const int b = binary != 0 ? 1 : 0;
  int fds[2];
  if (pipeline->ops->pipe(pipeline, fds, b) < 0) return nullptr;
  std::FILE* stream = pipeline->ops->fdopenw(pipeline, fds[1], b);
  if (stream == nullptr) {
    int saved_errno = errno;
    pipeline->ops->close(pipeline, fds[0]);
    pipeline->ops->close(pipeline, fds[1]);
    errno = saved_errno;
    return nullptr;
  }
  pipeline->input_fd = fds[0];
  return stream;
}

int pex_monotonic_ms(long long* now, pex_clock_rounding rounding) {
  struct timespec clock;
  if (clock_gettime(CLOCK_MONOTONIC, &clock) != 0) return -1;
  const long long part = rounding == pex_clock_rounding::up ? 999999 : 0;
  *now = static_cast<long long>(clock.tv_sec) * 1000 + (clock.tv_nsec + part) / 1000000;
  return 0;
}

namespace {

// How long a stage of a pass with a time limit may be waited for: what is
// left of the pass's one deadline, none once it has passed (so that an ended
// stage is still reaped). Without a clock, none, and the clock's error
// number is kept in *clock_error for the pass to report.
int time_left(long long deadline, int timeout_ms, int* clock_error) {
  long long now;
  if (*clock_error != 0 || pex_monotonic_ms(&now, pex_clock_rounding::down) != 0) {
    if (*clock_error == 0) *clock_error = errno;
    return 0;
  }
  // Read rounded down, what is left may come out one more than is truly
  // left, never more than the whole limit.
  const long long rest = deadline - now;
  return rest > timeout_ms ? timeout_ms : rest > 0 ? static_cast<int>(rest) : 0;
}

}  // namespace

int pex_wait_pass(pex_pipeline* pipeline, int timeout_ms, const char** error_message,
                  int* error_number) {
  if (pipeline->waited_count == pipeline->stage_count) return 1;

  // Times are taken only while the flag is set: release clears it.
  const bool timed = (pipeline->flags & PEX_TIME_STAGES) != 0;
  if (timed) pipeline->times_taken = 1;
  // The clock is read only for a pass with a time limit: a plain wait, as
  // the wrappers make, does without it.
  long long deadline = 0;
  int clock_error = 0;
  if (timeout_ms > 0) {
    if (pex_monotonic_ms(&deadline, pex_clock_rounding::up) != 0)
      clock_error = errno;
    else
      deadline += timeout_ms;
  }

  int result = 1;
  for (int i = pipeline->waited_count; i < pipeline->stage_count; ++i) {
    pex_stage& stage = pipeline->stages[i];
    if (stage.waited) continue;
    // One deadline for the whole pass: a stage reached late gets what is
    // left of it.
    const int left = timeout_ms < 0    ? -1
                     : timeout_ms == 0 ? 0
                                       : time_left(deadline, timeout_ms, &clock_error);
    int waited =
        pipeline->ops->wait(pipeline, stage.pid, stage.process_fd, &stage.status,
                            timed ? &stage.times : nullptr, left, error_message, error_number);
    if (waited < 0) {
      // Not waited for: the next pass, or release, tries again, and no
      // getter copies the entry meanwhile.
      result = -1;
      continue;
    }
    if (waited == 0) {
      if (result > 0) result = 0;
      continue;
    }
    stage.waited = 1;
    // The process is gone: its descriptor is of no more use.
    if (stage.process_fd >= 0) {
      pipeline->ops->close(pipeline, stage.process_fd);
      stage.process_fd = -1;
    }
  }
  while (pipeline->waited_count < pipeline->stage_count &&
         pipeline->stages[pipeline->waited_count].waited)
    ++pipeline->waited_count;
  // Without a clock the time did not run out: it could not be measured, and
  // the pass fails rather than block without a bound.
  if (result == 0 && clock_error != 0) {
    *error_message = "clock_gettime";
    *error_number = clock_error;
    result = -1;
  }
  return result;
}

int pex_get_status_and_time(pex_pipeline* pipeline, const char** error_message, int* error_number) {
  return pex_wait_pass(pipeline, -1, error_message, error_number) > 0 ? 1 : 0;
}

}  // namespace tov
