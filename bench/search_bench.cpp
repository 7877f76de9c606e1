// Scale of the prefix search: find_a_file along lists of 1 to 10,000
// directories, and prefix_from_string over strings of up to 1 MiB. The cost
// per entry must stay flat as the list grows.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "search/prefix_list.h"

namespace {

constexpr int most_entries = 10000;

// A scratch tree: empty directories d0/ .. d9999/ and hit/, which holds an
// executable file "tool". Removed at exit.
class scratch_tree {
 public:
  scratch_tree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tov-search-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern + "/";
    for (int i = 0; i < most_entries; ++i) mkdir(dir(i).c_str(), 0755);
    mkdir(hit().c_str(), 0755);
    std::FILE* tool = std::fopen((hit() + "tool").c_str(), "w");
    if (tool == nullptr) std::abort();
    std::fclose(tool);
    chmod((hit() + "tool").c_str(), 0755);
  }
  ~scratch_tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string dir(int i) const { return root_ + "d" + std::to_string(i) + "/"; }
  std::string hit() const { return root_ + "hit/"; }

 private:
  std::string root_;
};

const scratch_tree& tree() {
  static scratch_tree instance;
  return instance;
}

// Arguments: number of entries; 1 when the last entry holds the file.
void find_a_file_along(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const bool found_at_end = state.range(1) != 0;
  tov::path_prefix list{};
  for (int i = 0; i < entries - (found_at_end ? 1 : 0); ++i)
    tov::add_prefix(&list, tree().dir(i).c_str());
  if (found_at_end) tov::add_prefix(&list, tree().hit().c_str());
  for (auto _ : state) {
    char* path = tov::find_a_file(&list, "tool", X_OK);
    if ((path != nullptr) != found_at_end) {
      state.SkipWithError("unexpected search result");
      break;
    }
    std::free(path);
  }
  state.SetItemsProcessed(state.iterations() * entries);
  tov::free_path_prefix(&list);
}

BENCHMARK(find_a_file_along)
    ->ArgNames({"entries", "found"})
    ->ArgsProduct({{1, 100, most_entries}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Argument: length of the ":"-separated string in bytes.
void prefix_from_string_over(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  std::string paths;
  int components = 0;
  while (paths.size() < length) {
    if (!paths.empty()) paths += ':';
    paths += "/opt/tov/bench/dir" + std::to_string(components++);
  }
  paths.resize(length);
  components = 1;
  for (char c : paths) components += c == ':' ? 1 : 0;
  for (auto _ : state) {
    tov::path_prefix list{};
    tov::prefix_from_string(paths.c_str(), &list);
    state.PauseTiming();
    tov::free_path_prefix(&list);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * components);
  state.counters["components"] = components;
}

BENCHMARK(prefix_from_string_over)
    ->ArgName("bytes")
    ->Arg(1 << 10)
    ->Arg(32 << 10)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
