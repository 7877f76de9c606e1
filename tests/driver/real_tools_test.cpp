// The wrappers in front of the real cross binutils and a real LTO plugin:
// what they produce must be what the tools produce when called directly with
// "--plugin".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"
#include "wrapper_tree.h"

namespace tov::test {
namespace {

class RealToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = TOV_REAL_PLUGIN;
    for (const char* tool : {"ar", "ranlib", "nm"})
      real[tool] = system_program(std::string(TOV_REAL_TOOL_PREFIX) + tool);
    clang = system_program("clang");
    std::string missing;
    if (plugin.empty() || !exists(plugin)) missing += " plugin(" + plugin + ")";
    for (auto& [tool, path] : real) {
      if (path.empty()) missing += " " + std::string(TOV_REAL_TOOL_PREFIX) + tool;
    }
    if (clang.empty()) missing += " clang";
    if (!missing.empty()) {
      if (std::getenv("TOV_REQUIRE_REAL_TOOLS") != nullptr) FAIL() << "missing:" << missing;
      GTEST_SKIP() << "missing:" << missing;
    }

    // An installed tree whose tools and plugin are links to the real ones.
    install_tree tree(dir.path() + "/tree");
    for (auto& [tool, path] : real) symlink_to(path, tree.tooldir + tool);
    symlink_to(plugin, tree.plugin());
    bindir = tree.bindir;

    // Two C sources as LTO bitcode, and one object of real machine code.
    work = dir / "work";
    write_file(work + "/a.c", "int lto_alpha(int x) { return x + 1; }\nint lto_data = 3;\n");
    write_file(work + "/b.c",
               "static int hidden(void) { return 2; }\nint lto_beta(void) { return hidden(); }\n");
    write_file(work + "/c.c", "int plain_gamma(void) { return 7; }\n");
    for (const char* src : {"a", "b"}) {
      must({clang, std::string("--target=") + TOV_REAL_CLANG_TARGET, "-flto", "-O2", "-c",
            std::string(src) + ".c", "-o", std::string(src) + ".o"});
    }
    must({clang, std::string("--target=") + TOV_REAL_CLANG_TARGET, "-fno-lto", "-O2", "-c", "c.c",
          "-o", "c.o"});
  }

  run_result must(const std::vector<std::string>& argv) {
    std::vector<std::string> resolved = argv;
    if (resolved[0].find('/') == std::string::npos) resolved[0] = system_program(resolved[0]);
    run_result r = run(resolved, environment_with({}, {"TOV_EXEC_PREFIX"}), "", work);
    EXPECT_EQ(r.exit_code(), 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                                << r.err;
    return r;
  }

  scratch_dir dir;
  std::string plugin, clang, bindir, work;
  std::map<std::string, std::string> real;
};

TEST_F(RealToolsTest, ArchiveIndexAndSymbolsMatchTheDirectCalls) {
  // tov-ar with an operation key without a dash, the tool directly with one.
  must({bindir + "tov-ar", "rcs", "wrapped.a", "a.o", "b.o", "c.o"});
  must({real["ar"], "--plugin", plugin, "rcs", "direct.a", "a.o", "b.o", "c.o"});
  EXPECT_EQ(read_file(work + "/wrapped.a"), read_file(work + "/direct.a"));

  run_result wrapped_index = must({bindir + "tov-nm", "-s", "wrapped.a"});
  run_result direct_index = must({real["nm"], "--plugin", plugin, "-s", "direct.a"});
  EXPECT_EQ(wrapped_index.out, direct_index.out);
  // The index holds the LTO symbols, which only the plugin can see.
  for (const char* symbol : {"lto_alpha in a.o", "lto_beta in b.o", "plain_gamma in c.o"}) {
    EXPECT_NE(wrapped_index.out.find(symbol), std::string::npos) << symbol << "\n"
                                                                 << wrapped_index.out;
  }

  run_result listed = must({bindir + "tov-nm", "wrapped.a"});
  EXPECT_EQ(listed.out, must({real["nm"], "--plugin", plugin, "wrapped.a"}).out);
  EXPECT_NE(listed.out.find("lto_data"), std::string::npos);
  EXPECT_EQ(listed.out.find("hidden"), std::string::npos) << "a static function is not listed";
}

TEST_F(RealToolsTest, RanlibRebuildsTheSameIndex) {
  // An archive made without an index, then indexed both ways.
  must({real["ar"], "--plugin", plugin, "qS", "wrapped.a", "a.o", "b.o"});
  must({real["ar"], "--plugin", plugin, "qS", "direct.a", "a.o", "b.o"});
  must({bindir + "tov-ranlib", "wrapped.a"});
  must({real["ranlib"], "--plugin", plugin, "direct.a"});
  EXPECT_EQ(read_file(work + "/wrapped.a"), read_file(work + "/direct.a"));
  run_result index = must({bindir + "tov-nm", "-s", "wrapped.a"});
  EXPECT_NE(index.out.find("lto_alpha in a.o"), std::string::npos) << index.out;
}

TEST_F(RealToolsTest, ResponseFileReachesTheArchiverUnchanged) {
  write_file(work + "/rsp", "rcs rsp.a a.o b.o\n");
  run_result r = must({bindir + "tov-ar", "@rsp"});
  EXPECT_EQ(r.err, "");
  must({real["ar"], "--plugin", plugin, "rcs", "direct.a", "a.o", "b.o"});
  EXPECT_EQ(read_file(work + "/rsp.a"), read_file(work + "/direct.a"));
}

TEST_F(RealToolsTest, ToolErrorsAndStatusPassThrough) {
  // The real archiver complaining about a missing member: its message and
  // its status, unchanged.
  run_result wrapped = run({bindir + "tov-ar", "rcs", "x.a", "missing.o"},
                           environment_with({}, {"TOV_EXEC_PREFIX"}), "", work);
  run_result direct = run({real["ar"], "--plugin", plugin, "rcs", "y.a", "missing.o"},
                          environment_with({}, {"TOV_EXEC_PREFIX"}), "", work);
  EXPECT_NE(direct.exit_code(), 0);
  EXPECT_EQ(wrapped.exit_code(), direct.exit_code());
  EXPECT_NE(wrapped.err.find("missing.o"), std::string::npos) << wrapped.err;
}

}  // namespace
}  // namespace tov::test
