// Runs printf | sort | uniq -c as a pipeline, prints its output and how each
// stage ended, then a program that does not exist and one that exits with 3.
#include <tov/pex/process.h>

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
  return 0;
}
