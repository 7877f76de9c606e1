// Runs printf | sort | uniq -c as a pipeline, prints its output and how each
// stage ended, then a program that does not exist and one that exits with 3;
// then output and error output apart with input fed in, a program started in
// another directory, and a stage ended through its handle.
#include <tov/pex/process.h>

#include <chrono>
#include <iostream>

int main() {
  tov::pipeline counting;
  counting.add({"printf", "b\\na\\nb\\n"}).add({"sort"}).add({"uniq", "-c"});
  std::cout << counting.read_output();
  for (const tov::exit_status& status : counting.wait()) std::cout << status << "\n";
  try {
    tov::run({"tov-consumer-no-such-program"});
  } catch (const tov::start_error& e) {
    std::cout << e.what() << "\n";
  }
  std::cout << tov::run({"sh", "-c", "exit 3"}, {.merge_stderr = true}) << "\n";

  tov::output_result both =
      tov::output({"sh", "-c", "cat; echo to-err >&2"}, {.input = "to-out\n"});
  std::cout << both.out << both.err << both.status << "\n";
  std::cout << tov::capture({"pwd"}, {.working_directory = "/"}).output;

  tov::pipeline sleeper;
  sleeper.set_stop_grace(std::chrono::milliseconds(100));
  sleeper.add({"sleep", "100"});
  std::cout << (sleeper.pids().at(0) > 0 ? "a pid" : "no pid") << ", "
            << (sleeper.try_wait() ? "ended" : "running") << "\n";
  sleeper.terminate();
  if (auto statuses = sleeper.wait_for(std::chrono::minutes(1)))
    std::cout << statuses->at(0) << "\n";
  return 0;
}
