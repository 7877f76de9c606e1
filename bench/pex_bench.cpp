// The process library against the C library's own ways of starting programs:
// the cost of one launch (also through the C++ face, by run() and by
// command::spawn() and wait()), a three-stage pipe pipeline moving 100 MB,
// 100 MiB of a program's output captured into a string by the C++ face and by
// a plain loop over a pipe, and 100 MiB streamed through a child's
// stdout_pipe() against the same loop keeping nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pex/pex.h"
#include "pex/process.h"

extern char** environ;

namespace {

// 2,000 launches per way, in 100 repetitions of 20 that the script interleaves at
// random with the other ways' (--benchmark_enable_random_interleaving), so
// that a change of load on the machine falls on all of them alike.
constexpr int launch_repetitions = 100;
constexpr int launches_per_repetition = 20;
constexpr unsigned long long pipeline_bytes = 100ULL * 1000 * 1000;

char* text(const char* s) {
  return const_cast<char*>(s);
}

bool exited_zero(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- one launch of a program that does nothing ---

void launch_pex_one(benchmark::State& state) {
  char* arguments[] = {text(TOV_BENCH_TRUE), nullptr};
  for (auto _ : state) {
    int status = -1;
    int error_number = 0;
    // The wrappers' flags but PEX_DIE_WITH_PARENT, which posix_spawn has no
    // counterpart of.
    const char* message =
        tov::pex_one(tov::PEX_FINAL_STAGE | tov::PEX_PATH_SEARCH, TOV_BENCH_TRUE, arguments,
                     "pex_bench", nullptr, nullptr, &status, &error_number);
    if (message != nullptr || !exited_zero(status)) {
      state.SkipWithError("pex_one did not run the program");
      break;
    }
  }
}

// The C++ face: the same start and wait, with an argument vector of strings
// and the status decoded.
void launch_tov_run(benchmark::State& state) {
  const std::vector<std::string> arguments{TOV_BENCH_TRUE};
  for (auto _ : state) {
    if (!tov::run(arguments)) {
      state.SkipWithError("tov::run did not run the program");
      break;
    }
  }
}

// The builder and the handle: a command started, then waited for.
void launch_command_spawn(benchmark::State& state) {
  const tov::command command(TOV_BENCH_TRUE);
  for (auto _ : state) {
    if (!command.spawn().wait()) {
      state.SkipWithError("command::spawn did not run the program");
      break;
    }
  }
}

void launch_posix_spawn(benchmark::State& state) {
  char* arguments[] = {text(TOV_BENCH_TRUE), nullptr};
  for (auto _ : state) {
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, TOV_BENCH_TRUE, nullptr, nullptr, arguments, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !exited_zero(status)) {
      state.SkipWithError("posix_spawn did not run the program");
      break;
    }
  }
}

// vfork is called in the function that goes on to exec: a child that returned
// from a helper would unwind the frame its parent still needs.
template <bool use_vfork>
void launch_by_exec(benchmark::State& state) {
  char* arguments[] = {text(TOV_BENCH_TRUE), nullptr};
  for (auto _ : state) {
    pid_t pid = use_vfork ? vfork() : fork();
    if (pid == 0) {
      execv(TOV_BENCH_TRUE, arguments);
      _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !exited_zero(status)) {
      state.SkipWithError("the program did not run");
      break;
    }
  }
}

BENCHMARK(launch_pex_one)
    ->Iterations(launches_per_repetition)
    ->Repetitions(launch_repetitions)
    ->UseRealTime();
BENCHMARK(launch_tov_run)
    ->Iterations(launches_per_repetition)
    ->Repetitions(launch_repetitions)
    ->UseRealTime();
BENCHMARK(launch_command_spawn)
    ->Iterations(launches_per_repetition)
    ->Repetitions(launch_repetitions)
    ->UseRealTime();
BENCHMARK(launch_posix_spawn)
    ->Iterations(launches_per_repetition)
    ->Repetitions(launch_repetitions)
    ->UseRealTime();
BENCHMARK(launch_by_exec<false>)
    ->Name("launch_fork_execv")
    ->Iterations(launches_per_repetition)
    ->Repetitions(launch_repetitions)
    ->UseRealTime();
BENCHMARK(launch_by_exec<true>)
    ->Name("launch_vfork_execv")
    ->Iterations(launches_per_repetition)
    ->Repetitions(launch_repetitions)
    ->UseRealTime();

// --- producer | cat | consumer, 100 MB ---

const std::string byte_count = std::to_string(pipeline_bytes);

void pipeline_pex(benchmark::State& state) {
  char* producer[] = {text(TOV_BENCH_PRODUCER), text(byte_count.c_str()), nullptr};
  char* cat[] = {text(TOV_BENCH_CAT), nullptr};
  char* consumer[] = {text(TOV_BENCH_CONSUMER), text(byte_count.c_str()), nullptr};
  for (auto _ : state) {
    tov::pex_pipeline* pipeline = tov::pex_init(tov::PEX_PREFER_PIPES, "pex_bench", nullptr);
    int error_number = 0;
    const char* message =
        tov::pex_run(pipeline, 0, producer[0], producer, nullptr, nullptr, &error_number);
    if (message == nullptr)
      message = tov::pex_run(pipeline, 0, cat[0], cat, nullptr, nullptr, &error_number);
    if (message == nullptr)
      message = tov::pex_run(pipeline, tov::PEX_FINAL_STAGE, consumer[0], consumer, nullptr,
                             nullptr, &error_number);
    int statuses[3] = {-1, -1, -1};
    bool ok = message == nullptr && tov::pex_get_status(pipeline, 3, statuses) == 1 &&
              exited_zero(statuses[0]) && exited_zero(statuses[1]) && exited_zero(statuses[2]);
    tov::pex_free(pipeline);
    if (!ok) {
      state.SkipWithError("the pex pipeline failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pipeline_bytes));
}

// The same pipeline built by hand: close-on-exec pipes, each end duplicated
// onto the child's standard descriptor by the spawn, closed in the parent
// once the stage that uses it has started.
void pipeline_by_hand(benchmark::State& state) {
  char* producer[] = {text(TOV_BENCH_PRODUCER), text(byte_count.c_str()), nullptr};
  char* cat[] = {text(TOV_BENCH_CAT), nullptr};
  char* consumer[] = {text(TOV_BENCH_CONSUMER), text(byte_count.c_str()), nullptr};
  char** stages[] = {producer, cat, consumer};
  for (auto _ : state) {
    int first[2], second[2];
    if (pipe2(first, O_CLOEXEC) != 0 || pipe2(second, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      break;
    }
    const int inputs[] = {0, first[0], second[0]};
    const int outputs[] = {first[1], second[1], 1};
    pid_t pids[3];
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      if (inputs[i] != 0) posix_spawn_file_actions_adddup2(&actions, inputs[i], 0);
      if (outputs[i] != 1) posix_spawn_file_actions_adddup2(&actions, outputs[i], 1);
      ok = ok && posix_spawn(&pids[i], stages[i][0], &actions, nullptr, stages[i], environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
      if (inputs[i] != 0) close(inputs[i]);
      if (outputs[i] != 1) close(outputs[i]);
      if (!ok) pids[i] = -1;
    }
    for (pid_t pid : pids) {
      int status = -1;
      bool ended = pid > 0 && waitpid(pid, &status, 0) == pid;
      ok = ok && ended && exited_zero(status);
    }
    if (!ok) {
      state.SkipWithError("the hand-built pipeline failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pipeline_bytes));
}

BENCHMARK(pipeline_pex)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(pipeline_by_hand)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- 100 MiB of output into a string ---

constexpr std::size_t capture_bytes = std::size_t{100} << 20;
const std::string capture_count = std::to_string(capture_bytes);

// tov::capture: the output pipe read to its end.
void capture_tov(benchmark::State& state) {
  const std::vector<std::string> arguments{TOV_BENCH_PRODUCER, capture_count};
  for (auto _ : state) {
    const tov::run_result r = tov::capture(arguments);
    if (!r.status || r.output.size() != capture_bytes) {
      state.SkipWithError("tov::capture did not return the output");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture_bytes));
}

// tov::output: the output and error pipes polled together (the error pipe
// stays empty here).
void capture_tov_output(benchmark::State& state) {
  const std::vector<std::string> arguments{TOV_BENCH_PRODUCER, capture_count};
  for (auto _ : state) {
    const tov::output_result r = tov::output(arguments);
    if (!r.status || r.out.size() != capture_bytes || !r.err.empty()) {
      state.SkipWithError("tov::output did not return the output");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture_bytes));
}

// The plain loop: a close-on-exec pipe whose write end the spawn puts on the
// child's standard output, read 64 KiB at a time and appended to a string.
void capture_by_hand(benchmark::State& state) {
  char* producer[] = {text(TOV_BENCH_PRODUCER), text(capture_count.c_str()), nullptr};
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, producer[0], &actions, nullptr, producer, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string output;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      output.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = -1;
    if (!started || waitpid(pid, &status, 0) != pid || !exited_zero(status) ||
        output.size() != capture_bytes) {
      state.SkipWithError("the hand-made capture failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture_bytes));
}

BENCHMARK(capture_tov)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(capture_tov_output)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(capture_by_hand)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- 100 MiB streamed through a pipe, 64 KiB at a time, kept nowhere ---

// child_pipe::read_some on the standard output of a spawned child.
void stream_stdout_pipe(benchmark::State& state) {
  const tov::command command =
      tov::command(TOV_BENCH_PRODUCER).arg(capture_count).stdout_to(tov::stdio::piped());
  for (auto _ : state) {
    tov::child child = command.spawn();
    char buffer[65536];
    std::size_t total = 0;
    while (const std::size_t n = child.stdout_pipe().read_some(buffer, sizeof buffer)) total += n;
    if (!child.wait() || total != capture_bytes) {
      state.SkipWithError("the stdout pipe did not carry the output");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture_bytes));
}

// The plain pipe loop: the same reads on a pipe of posix_spawn's child.
void stream_by_hand(benchmark::State& state) {
  char* producer[] = {text(TOV_BENCH_PRODUCER), text(capture_count.c_str()), nullptr};
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, producer[0], &actions, nullptr, producer, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buffer[65536];
    std::size_t total = 0;
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(n);
    close(fds[0]);
    int status = -1;
    if (!started || waitpid(pid, &status, 0) != pid || !exited_zero(status) ||
        total != capture_bytes) {
      state.SkipWithError("the plain pipe loop failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(capture_bytes));
}

BENCHMARK(stream_stdout_pipe)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(stream_by_hand)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
