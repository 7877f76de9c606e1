// The five everyday tasks of docs/cpp-face.md, compiled and run: each test
// body between its "example" markers is the page's example, word for word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pex/process.h"
#include "pex_test_util.h"

namespace tov {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const tmpdir_env =
    ::testing::AddGlobalTestEnvironment(new test::tmpdir_environment);

class FaceExamples : public ::testing::Test {
 public:
  void TearDown() override { EXPECT_TRUE(test::no_children_left()); }
  test::scratch_dir dir;
};

// 1. A compiler's output and its errors, apart.
TEST_F(FaceExamples, CaptureACompilersOutputAndErrors) {
  if (test::system_program("cc").empty()) GTEST_SKIP() << "no cc along PATH";
  const std::string source = dir / "broken.c";
  test::write_file(source, "int main(void) { return missing; }\n");
  // [example: compiler]
  tov::output_result r = tov::command("cc").args({"-fsyntax-only", source}).output();
  if (!r.status) std::cerr << "cc " << r.status << ":\n" << r.err;  // "cc exited with 1: ..."
  // [end]
  EXPECT_EQ(1, r.status.code());
  EXPECT_NE(std::string::npos, r.err.find("missing")) << r.err;
  EXPECT_EQ("", r.out);
}

// 2. A pipeline from a file to a file.
TEST_F(FaceExamples, APipelineFromAFileToAFile) {
  const std::string words = dir / "words.txt";
  const std::string counts = dir / "counts.txt";
  test::write_file(words, "pear\napple\npear\n");
  // [example: pipeline]
  tov::pipeline p;
  p.input_file(words);  // opened read-only, never cut
  p.add({"sort"}).add({"uniq", "-c"}, {.stdout_file = counts});
  for (tov::exit_status s : p.wait())
    if (!s) throw std::runtime_error("a stage " + s.to_string());
  // [end]
  EXPECT_EQ("      1 apple\n      2 pear\n", test::read_file(counts));
  EXPECT_EQ("pear\napple\npear\n", test::read_file(words));
}

// 3. A deadline.
TEST_F(FaceExamples, ADeadline) {
  std::string seen;
  // [example: deadline]
  try {
    tov::output_result r = tov::command("sh")
                               .args({"-c", "echo working; sleep 30; echo done"})
                               .new_process_group()  // the sleep is stopped too
                               .timeout(2s)
                               .stop_grace(500ms)
                               .output();
    std::cout << r.out;
  } catch (const tov::timeout_error& e) {
    // "sh" ran past its time limit of 2000 ms: killed by signal 15 (Terminated)
    std::cerr << e.what() << "\n";
    seen = e.out();  // "working\n": what came before the deadline
  }
  // [end]
  EXPECT_EQ("working\n", seen);
}

// 4. 64 programs from 8 threads.
TEST_F(FaceExamples, SixtyFourProgramsFromEightThreads) {
  // [example: threads]
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &right] {
      for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(t * 8 + i);
        tov::run_result r = tov::capture({"echo", n});  // each call its own child
        if (r.status && r.output == n + "\n") ++right;
      }
    });
  for (std::thread& t : threads) t.join();
  // [end]
  EXPECT_EQ(64, right.load());
}

// 5. Another directory and environment.
TEST_F(FaceExamples, AnotherDirectoryAndEnvironment) {
  const std::string build = dir / "build";
  test::make_dirs(build);
  // [example: directory]
  tov::output_result r = tov::command("sh")
                             .args({"-c", "pwd; echo \"$GREETING ${HOME-no home}\""})
                             .current_dir(build)        // entered by the child alone
                             .env("GREETING", "hello")  // on top of the caller's environment
                             .env_remove("HOME")
                             .output();
  // [end]
  EXPECT_TRUE(r.status) << r.status;
  EXPECT_EQ(build + "\nhello no home\n", r.out);
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  EXPECT_NE(build, std::string(here));
}

}  // namespace
}  // namespace tov
