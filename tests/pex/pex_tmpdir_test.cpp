// Pipelines whose temporary directory comes from a relative TMPDIR. The
// directory is chosen once per process, so these cases live in a program of
// their own, where nothing has chosen it before them, and each runs in a
// forked copy that chooses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pex/pex.h"
#include "pex_test_util.h"

namespace tov {
namespace {

const char* const child_path = TOV_TEST_CHILD_PATH;

// TMPDIR=tmp in A; a temporary-file pipeline writes A/tmp/ccXXXXXX; the
// caller moves to B, where tmp/ holds a file of that very name, and
// releases: the pipeline deletes its own file, not B's.
TEST(PexRelativeTmpdir, ReleaseAfterAChangeOfDirectoryDeletesThePipelinesOwnFile) {
  test::scratch_dir dir;
  const std::string a = dir / "A", b = dir / "B";
  test::make_dirs(a + "/tmp");
  test::make_dirs(b + "/tmp");
  auto run_and_release = [&]() -> std::string {
    if (chdir(a.c_str()) != 0) return "cannot enter " + a;
    setenv("TMPDIR", "tmp", 1);
    pex_pipeline* pipeline = pex_init(0, "pex-test", nullptr);
    test::argv_list args = test::child_args({"out", "stage output"}, child_path);
    int error = 0;
    if (const char* message =
            pex_run(pipeline, 0, child_path, args.get(), nullptr, nullptr, &error))
      return std::string("start: ") + message;
    const std::vector<std::string> made = test::list_dir(a + "/tmp");
    if (made.size() != 1) return "expected one file in A/tmp, found " + std::to_string(made.size());
    const std::string name = made[0];
    test::write_file(b + "/tmp/" + name, "another file of the same name");
    if (chdir(b.c_str()) != 0) return "cannot enter " + b;
    pex_free(pipeline);
    std::string why;
    if (test::exists(a + "/tmp/" + name)) why += "the pipeline's own file was left; ";
    if (!test::exists(b + "/tmp/" + name) ||
        test::read_file(b + "/tmp/" + name) != "another file of the same name")
      why += "the file of the same name in B was deleted";
    return why;
  };
  EXPECT_EQ("", test::in_subprocess(run_and_release));
}

}  // namespace
}  // namespace tov
