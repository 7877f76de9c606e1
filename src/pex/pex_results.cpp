// A pipeline over the system's back end, and what a caller does with it
// after starting its stages: statuses, times, process ids, bounded waits,
// signals, output and error streams, release, and the one-shot run. Portable
// only: the operating system is reached through the back-end table (the C
// library's fclose, free and remove aside), whose signals release names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pex/pex_backend.h"

namespace tov {

namespace {

// Waits for the stages not yet waited for; the pass's message is not wanted,
// its error number is left in errno.
int wait_for_unwaited(pex_pipeline* pipeline) {
  if (pipeline->waited_count >= pipeline->stage_count) return 1;
  const char* message;
  int error_number = 0;
  if (pex_get_status_and_time(pipeline, &message, &error_number)) return 1;
  errno = error_number;
  return 0;
}

// Sends `signal_number` to every unwaited stage that still runs; how many.
// With PEX_PROCESS_GROUP, to the stages' group instead, while one of them is
// unwaited (its id is then surely still the group's): 1 when sent. A signal
// the system refused sets *failed_errno (else left alone); the other stages
// are signalled all the same.
int signal_unwaited(pex_pipeline* pipeline, int signal_number, int* failed_errno = nullptr) {
  auto sent = [&](int result) {
    if (result < 0 && failed_errno != nullptr) *failed_errno = errno;
    return result > 0 ? 1 : 0;
  };
  if ((pipeline->flags & PEX_PROCESS_GROUP) != 0 && pipeline->process_group > 0) {
    for (int i = pipeline->waited_count; i < pipeline->stage_count; ++i)
      if (!pipeline->stages[i].waited)
        return sent(pipeline->ops->signal_group(pipeline, pipeline->process_group, signal_number));
    return 0;
  }
  int signalled = 0;
  for (int i = pipeline->waited_count; i < pipeline->stage_count; ++i) {
    const pex_stage& stage = pipeline->stages[i];
    if (!stage.waited)
      signalled +=
          sent(pipeline->ops->signal(pipeline, stage.pid, stage.process_fd, signal_number));
  }
  return signalled;
}

// Release's end of the stages still unwaited: what has ended is reaped; what
// still runs is asked to end (the continue signal wakes a stopped stage so
// that it acts on the stop signal), given the stop grace, then killed and
// reaped. A stage whose wait fails (someone else reaped it) is given up, and
// one that the system does not let the pipeline kill is waited for no longer
// than the grace, so this always ends.
void stop_unwaited(pex_pipeline* pipeline) {
  const pex_backend_ops* ops = pipeline->ops;
  const char* message;
  int error_number;
  int pass = pex_wait_pass(pipeline, 0, &message, &error_number);
  if (pass > 0) return;
  int refused = 0;
  if (signal_unwaited(pipeline, ops->stop_signal, &refused) > 0) {
    signal_unwaited(pipeline, ops->continue_signal, &refused);
    pass = pex_wait_pass(pipeline, pipeline->stop_grace_ms, &message, &error_number);
    if (pass > 0) return;
  }
  // Whatever is still unwaited now has ended, has just been killed, or was
  // reaped by someone else (its wait fails at once). The last pass blocks
  // only when a stage was killed and none refused it; without one it still
  // reaps a stage that ended between a pass and the signals.
  refused = 0;
  const int killed = signal_unwaited(pipeline, ops->kill_signal, &refused);
  const int last_wait = killed == 0 ? 0 : refused == 0 ? -1 : pipeline->stop_grace_ms;
  pex_wait_pass(pipeline, last_wait, &message, &error_number);
}

// How many entries of a per-stage array can be copied; the caller's entries
// beyond the started stages are set to zero.
template <typename T>
int clip_to_stages(const pex_pipeline* pipeline, int count, T* vector) {
  if (count < 0) return 0;
  if (count > pipeline->stage_count) {
    std::memset(static_cast<void*>(vector + pipeline->stage_count), 0,
                sizeof(T) * static_cast<std::size_t>(count - pipeline->stage_count));
    count = pipeline->stage_count;
  }
  return count;
}

}  // namespace

pex_pipeline* pex_init(int flags, const char* program_name, const char* temp_base) {
  return pex_init_common(flags, program_name, temp_base, pex_system_ops());
}

int pex_get_status(pex_pipeline* pipeline, int count, int* vector) {
  if (!wait_for_unwaited(pipeline)) return 0;
  count = clip_to_stages(pipeline, count, vector);
  for (int i = 0; i < count; ++i) vector[i] = pipeline->stages[i].status;
  return 1;
}

int pex_get_pids(pex_pipeline* pipeline, int count, pid_t* pids) {
  int copied = count < pipeline->stage_count ? count : pipeline->stage_count;
  if (copied < 0) copied = 0;
  for (int i = 0; i < count; ++i) pids[i] = i < copied ? pipeline->stages[i].pid : -1;
  return copied;
}

int pex_get_times(pex_pipeline* pipeline, int count, pex_stage_time* vector) {
  if (!wait_for_unwaited(pipeline)) return 0;
  if (!pipeline->times_taken) return 0;
  count = clip_to_stages(pipeline, count, vector);
  for (int i = 0; i < count; ++i) vector[i] = pipeline->stages[i].times;
  return 1;
}

int pex_wait_timeout(pex_pipeline* pipeline, int timeout_ms) {
  const char* message;
  int error_number = 0;
  int result = pex_wait_pass(pipeline, timeout_ms < 0 ? -1 : timeout_ms, &message, &error_number);
  if (result < 0) errno = error_number;
  return result;
}

int pex_signal(pex_pipeline* pipeline, int signal_number) {
  int failed_errno = 0;
  const int signalled = signal_unwaited(pipeline, signal_number, &failed_errno);
  if (failed_errno == 0) return signalled;
  errno = failed_errno;
  return -1;
}

void pex_set_stop_grace(pex_pipeline* pipeline, int milliseconds) {
  pipeline->stop_grace_ms = milliseconds > 0 ? milliseconds : 0;
}

std::FILE* pex_read_output(pex_pipeline* pipeline, int binary) {
  const pex_backend_ops* ops = pipeline->ops;
  // Taking a pipe completes the pipeline. Taking a file leaves it open, with
  // the caller's standard input as the next stage's input.
  int next_input = -1;
  if (pipeline->input_name != nullptr) {
    // The file is complete only once every stage has ended. It is read
    // through the descriptor made when it was created, not by its name.
    if (!wait_for_unwaited(pipeline)) return nullptr;
    if (pipeline->input_name_owned) std::free(pipeline->input_name);
    pipeline->input_name = nullptr;
    pipeline->input_name_owned = 0;
    next_input = 0;
  }
  if (pex_owned_fd(pipeline->input_fd)) {
    pipeline->output_stream = ops->fdopenr(pipeline, pipeline->input_fd, binary);
    // A descriptor that could not become a stream is closed, not dropped.
    if (pipeline->output_stream == nullptr) {
      int saved_errno = errno;
      ops->close(pipeline, pipeline->input_fd);
      errno = saved_errno;
    }
    pipeline->input_fd = next_input;
    return pipeline->output_stream;
  }
  return nullptr;
}

int pex_read_output_fd(pex_pipeline* pipeline) {
  // As pex_read_output: a file is complete once every stage has ended, and
  // taking it leaves the pipeline open on the caller's standard input;
  // taking a pipe completes the pipeline.
  int next_input = -1;
  if (pipeline->input_name != nullptr) {
    if (!wait_for_unwaited(pipeline)) return -1;
    if (pipeline->input_name_owned) std::free(pipeline->input_name);
    pipeline->input_name = nullptr;
    pipeline->input_name_owned = 0;
    next_input = 0;
  }
  if (!pex_owned_fd(pipeline->input_fd)) return -1;
  const int fd = pipeline->input_fd;
  pipeline->input_fd = next_input;
  return fd;
}

int pex_read_err_fd(pex_pipeline* pipeline) {
  if (!pex_owned_fd(pipeline->error_pipe_fd)) return -1;
  const int fd = pipeline->error_pipe_fd;
  pipeline->error_pipe_fd = -1;
  return fd;
}

std::FILE* pex_read_err(pex_pipeline* pipeline, int binary) {
  if (!pex_owned_fd(pipeline->error_pipe_fd)) return nullptr;
  pipeline->error_stream = pipeline->ops->fdopenr(pipeline, pipeline->error_pipe_fd, binary);
  if (pipeline->error_stream == nullptr) {
    int saved_errno = errno;
    pipeline->ops->close(pipeline, pipeline->error_pipe_fd);
    errno = saved_errno;
  }
  pipeline->error_pipe_fd = -1;
  return pipeline->error_stream;
}

void pex_free(pex_pipeline* pipeline) {
  const pex_backend_ops* ops = pipeline->ops;
  if (pex_owned_fd(pipeline->input_fd)) ops->close(pipeline, pipeline->input_fd);
  if (pex_owned_fd(pipeline->error_pipe_fd)) ops->close(pipeline, pipeline->error_pipe_fd);
  // The pipeline owns an input stream that no stage start consumed; closing
  // it keeps its descriptor from outliving the pipeline.
  if (pipeline->input_stream != nullptr) std::fclose(pipeline->input_stream);
  if (pipeline->output_stream != nullptr) std::fclose(pipeline->output_stream);
  if (pipeline->error_stream != nullptr) std::fclose(pipeline->error_stream);

  // Every child still unwaited is ended and reaped, also those started after
  // an earlier wait pass and those whose wait failed before, so that release
  // leaves no process behind.
  if (pipeline->waited_count < pipeline->stage_count) {
    pipeline->flags &= ~PEX_TIME_STAGES;
    stop_unwaited(pipeline);
  }
  for (int i = 0; i < pipeline->stage_count; ++i)
    if (pipeline->stages[i].process_fd >= 0) ops->close(pipeline, pipeline->stages[i].process_fd);

  if (pipeline->input_name_owned) std::free(pipeline->input_name);
  std::free(pipeline->stages);
  if (pipeline->temp_count > 0) {
    for (int i = 0; i < pipeline->temp_count; ++i) {
      std::remove(pipeline->temp_names[i]);
      std::free(pipeline->temp_names[i]);
    }
    std::free(pipeline->temp_names);
  }
  if (ops->cleanup != nullptr) ops->cleanup(pipeline);
  std::free(pipeline);
}

const char* pex_one(int stage_flags, const char* program, char* const* arguments,
                    const char* program_name, const char* outname, const char* errname, int* status,
                    int* error_number) {
  pex_pipeline* pipeline = pex_init(0, program_name, nullptr);
  const char* message =
      pex_run(pipeline, stage_flags, program, arguments, outname, errname, error_number);
  if (message == nullptr && !pex_get_status(pipeline, 1, status)) {
    *error_number = 0;
    message = "pex_get_status failed";
  }
  pex_free(pipeline);
  return message;
}

}  // namespace tov
