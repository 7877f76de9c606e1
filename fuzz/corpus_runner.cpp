// Runs a fuzz target over fixed inputs without libFuzzer, so that the seed
// corpora serve as regression tests in every build: the empty input first (as
// libFuzzer starts), then every file named on the command line or found in a
// directory named there, in name order. A failed property ends the run.
//
//   <target>_corpus file-or-directory...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input goes in a heap block of exactly its size, as libFuzzer hands it
// over, so that AddressSanitizer sees a read past its end.
int run_input(const std::vector<char>& bytes) {
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return LLVMFuzzerTestOneInput(block.get(), bytes.size());
}

bool read_input(const fs::path& file, std::vector<char>& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The files of the arguments, a directory standing for the regular files in it.
bool collect_inputs(int argc, char** argv, std::vector<fs::path>& inputs) {
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    const fs::path arg = argv[i];
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> files;
      for (const fs::directory_entry& entry : fs::directory_iterator(arg, ec)) {
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
      }
      if (ec) {
        std::fprintf(stderr, "%s: cannot read directory: %s\n", argv[i], ec.message().c_str());
        return false;
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (fs::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
      return false;
    }
  }
  return true;
}

// libFuzzer accepts 0 (done) and -1 (keep the input out of the corpus).
bool accepted(int result, const char* input) {
  if (result == 0 || result == -1) return true;
  std::fprintf(stderr, "%s: the target returned %d\n", input, result);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file-or-directory...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  if (!collect_inputs(argc, argv, inputs)) return 2;
  // An empty corpus would make a test that passes without running anything.
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no inputs\n", argv[0]);
    return 1;
  }

  if (!accepted(run_input({}), "(empty input)")) return 1;
  for (const fs::path& input : inputs) {
    // Named first, so that a run that ends in a trap says which input did it.
    std::printf("%s\n", input.c_str());
    std::fflush(stdout);
    std::vector<char> bytes;
    if (!read_input(input, bytes)) {
      std::fprintf(stderr, "%s: cannot read\n", input.c_str());
      return 1;
    }
    if (!accepted(run_input(bytes), input.c_str())) return 1;
  }
  std::printf("%zu inputs and the empty one passed\n", inputs.size());
  return 0;
}
