// What a caller does with a pipeline after starting its stages: statuses,
// times, output and error streams, release, and the one-shot run. Portable
// only: the operating system is reached through the back-end table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pex/pex_backend.h"
#include "pex/pex_unix.h"

namespace tov {

namespace {

// Waits for the stages not yet waited for; the pass's message is not wanted.
int wait_for_unwaited(pex_pipeline* pipeline, int* error_number) {
  if (pipeline->waited_count >= pipeline->stage_count) return 1;
  const char* message;
  return pex_get_status_and_time(pipeline, 0, &message, error_number);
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
  return pex_init_common(flags, program_name, temp_base, &pex_unix_ops);
}

int pex_get_status(pex_pipeline* pipeline, int count, int* vector) {
  int error_number;
  if (!wait_for_unwaited(pipeline, &error_number)) return 0;
  count = clip_to_stages(pipeline, count, vector);
  if (count > 0)
    std::memcpy(vector, pipeline->statuses, sizeof(int) * static_cast<std::size_t>(count));
  return 1;
}

int pex_get_pids(pex_pipeline* pipeline, int count, pid_t* pids) {
  int copied = count < pipeline->stage_count ? count : pipeline->stage_count;
  if (copied < 0) copied = 0;
  for (int i = 0; i < count; ++i) pids[i] = i < copied ? pipeline->child_ids[i] : -1;
  return copied;
}

int pex_get_times(pex_pipeline* pipeline, int count, pex_stage_time* vector) {
  int error_number;
  if (!wait_for_unwaited(pipeline, &error_number)) return 0;
  if (pipeline->stage_times == nullptr) return 0;
  count = clip_to_stages(pipeline, count, vector);
  if (count > 0)
    std::memcpy(static_cast<void*>(vector), pipeline->stage_times,
                sizeof(pex_stage_time) * static_cast<std::size_t>(count));
  return 1;
}

std::FILE* pex_read_output(pex_pipeline* pipeline, int binary) {
  if (pipeline->input_name != nullptr) {
    // The file is complete only once every stage has ended.
    int error_number;
    if (!wait_for_unwaited(pipeline, &error_number)) {
      errno = error_number;
      return nullptr;
    }
    pipeline->output_stream = std::fopen(pipeline->input_name, binary != 0 ? "rb" : "r");
    int saved_errno = errno;
    if (pipeline->input_name_owned) std::free(pipeline->input_name);
    pipeline->input_name = nullptr;
    pipeline->input_name_owned = 0;
    errno = saved_errno;
    return pipeline->output_stream;
  }
  if (pipeline->input_fd > 0) {
    pipeline->output_stream = pipeline->ops->fdopenr(pipeline, pipeline->input_fd, binary);
    pipeline->input_fd = -1;
    return pipeline->output_stream;
  }
  return nullptr;
}

std::FILE* pex_read_err(pex_pipeline* pipeline, int binary) {
  if (pipeline->error_pipe_fd <= 0) return nullptr;
  pipeline->error_stream = pipeline->ops->fdopenr(pipeline, pipeline->error_pipe_fd, binary);
  pipeline->error_pipe_fd = -1;
  return pipeline->error_stream;
}

void pex_free(pex_pipeline* pipeline) {
  const pex_backend_ops* ops = pipeline->ops;
  if (pipeline->input_fd > 0) ops->close(pipeline, pipeline->input_fd);
  if (pipeline->error_pipe_fd > 0) ops->close(pipeline, pipeline->error_pipe_fd);
  // The pipeline owns an input stream that no stage start consumed; closing
  // it keeps its descriptor from outliving the pipeline.
  if (pipeline->input_stream != nullptr) std::fclose(pipeline->input_stream);
  if (pipeline->output_stream != nullptr) std::fclose(pipeline->output_stream);
  if (pipeline->error_stream != nullptr) std::fclose(pipeline->error_stream);

  // Every child still unwaited is ended and reaped, also those started after
  // an earlier wait pass, so that release leaves no process behind.
  if (pipeline->waited_count < pipeline->stage_count) {
    pipeline->flags &= ~PEX_TIME_STAGES;
    const char* message;
    int error_number;
    pex_get_status_and_time(pipeline, 1, &message, &error_number);
  }

  if (pipeline->input_name_owned) std::free(pipeline->input_name);
  std::free(pipeline->child_ids);
  std::free(pipeline->statuses);
  std::free(pipeline->stage_times);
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
