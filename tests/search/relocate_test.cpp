// Relocation of configured directories over real trees, symbolic links and
// PATH settings, and the path helpers beside it.
#include "search/relocate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "search/relocate_internal.h"
#include "test_util.h"

// The binary is linked with --wrap=malloc, so that a test can make one
// allocation of the library fail: the one after `mallocs_before_failure`
// others. Nothing fails while it is negative.
namespace {
int mallocs_before_failure = -1;
}  // namespace
extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) {
  if (mallocs_before_failure == 0) {
    mallocs_before_failure = -1;
    return nullptr;
  }
  if (mallocs_before_failure > 0) --mallocs_before_failure;
  return __real_malloc(size);
}

namespace {

using tov::test::scratch_dir;

// The wrappers' own settings.
constexpr const char* bindir = "/usr/bin/";
constexpr const char* libdir = "/usr/lib/tov/";
constexpr const char* libexecdir = "/usr/libexec/tov/";

std::optional<std::string> take(char* s) {
  if (s == nullptr) return std::nullopt;
  std::string copy = s;
  std::free(s);
  return copy;
}

// A case's description as a test name: its letters and digits.
std::string test_name(const std::string& what) {
  std::string name;
  for (char ch : what) {
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0) name += ch;
  }
  return name;
}

// ---------------------------------------------------------------------------
// split_directories

struct split_case {
  const char* path;
  std::vector<std::string> components;
};

const split_case split_cases[] = {
    {"/usr/lib/tov/", {"/", "usr/", "lib/", "tov/"}},
    {"/opt/x/bin/tov-ar", {"/", "opt/", "x/", "bin/", "tov-ar"}},
    {"/usr//bin/", {"/", "usr//", "bin/"}},
    {"tov-ar", {"tov-ar"}},
    {"a/b", {"a/", "b"}},
    {"a//b//c", {"a//", "b//", "c"}},
    {"/", {"/"}},
    {"///", {"///"}},
    {"//x", {"//", "x"}},
    {"./tov-ar", {"./", "tov-ar"}},
    {"../lib/", {"../", "lib/"}},
};

TEST(SplitDirectories, KeepsEachSeparatorRunWithItsComponent) {
  for (const auto& c : split_cases) {
    SCOPED_TRACE(c.path);
    int count = -1;
    char** dirs = tov::split_directories(c.path, &count);
    ASSERT_NE(dirs, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < count; ++i) got.emplace_back(dirs[i]);
    EXPECT_EQ(got, c.components);
    EXPECT_EQ(dirs[count], nullptr);
    for (int i = 0; i < count; ++i) std::free(dirs[i]);
    std::free(dirs);
  }
}

TEST(SplitDirectories, EmptyPathGivesNullAndLeavesTheCount) {
  int count = 42;
  EXPECT_EQ(tov::split_directories("", &count), nullptr);
  EXPECT_EQ(count, 42);
}

TEST(SplitDirectories, EachFailedAllocationGivesNull) {
  // One allocation for the array, one for each of the four components; a
  // leak checker sees whether the components made before a failure are freed.
  int failures = 0;
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    int count = 42;
    mallocs_before_failure = n;
    char** dirs = tov::split_directories("/usr//lib/tov-ar", &count);
    mallocs_before_failure = -1;
    if (dirs == nullptr) {
      EXPECT_EQ(count, 42);
      ++failures;
      continue;
    }
    ASSERT_EQ(count, 4);
    std::vector<std::string> got(dirs, dirs + count);
    EXPECT_EQ(got, (std::vector<std::string>{"/", "usr//", "lib/", "tov-ar"}));
    for (int i = 0; i < count; ++i) std::free(dirs[i]);
    std::free(dirs);
    break;
  }
  EXPECT_EQ(failures, 5);
}

// ---------------------------------------------------------------------------
// lbasename and its variants

TEST(Lbasename, PointsJustAfterTheLastSlash) {
  struct {
    const char* path;
    std::size_t offset;  // into path
  } cases[] = {
      {"tov-ar", 0}, {"/usr/bin/tov-ar", 9}, {"/usr/bin/", 9}, {"/", 1}, {"", 0},
      {"a//b", 3},   {"c:\\x\\y", 0},        {"./x", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tov::lbasename(c.path), c.path + c.offset);
    EXPECT_EQ(tov::unix_lbasename(c.path), c.path + c.offset);
  }
}

TEST(Lbasename, DosVariantSkipsTheDriveAndTakesBackslashes) {
  struct {
    const char* path;
    std::size_t offset;
  } cases[] = {
      {"c:foo", 2}, {"C:\\dir\\x", 7}, {"a\\b/c", 4}, {"z:", 2},  {"1:x", 0},
      {"dir/", 4},  {"plain", 0},      {"::x", 0},    {"c:/", 3}, {"\\\\srv\\share", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tov::dos_lbasename(c.path), c.path + c.offset);
  }
}

// ---------------------------------------------------------------------------
// Trees on disk

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[PATH_MAX];
    ASSERT_NE(realpath(dir_.path().c_str(), buffer), nullptr);
    root_ = buffer;
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    saved_cwd_ = buffer;
    const char* path = std::getenv("PATH");
    if (path != nullptr) saved_path_ = path;
  }

  void TearDown() override {
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    if (saved_path_) {
      setenv("PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

  // Every "@" stands for the tree's root.
  std::string expand(const std::string& s) const {
    std::string out;
    for (char c : s) {
      if (c == '@') {
        out += root_;
      } else {
        out += c;
      }
    }
    return out;
  }

  scratch_dir dir_;
  std::string root_;
  std::string saved_cwd_;
  std::optional<std::string> saved_path_;
};

TEST_F(Tree, LrealpathGivesTheCanonicalPathOrACopy) {
  using namespace tov::test;
  write_file(dir_ / "real/file", "", 0644);
  symlink_to(root_ + "/real", dir_ / "link");
  make_dirs(dir_ / "other");

  struct {
    std::string path;
    std::string result;
  } cases[] = {
      {"@/link/file", "@/real/file"},
      {"@/other/../real/./file", "@/real/file"},
      {"@//real//file", "@/real/file"},
      {"@/link", "@/real"},
      {"@/missing/file", "@/missing/file"},  // unchanged when it does not exist
      {"relative-and-missing", "relative-and-missing"},
  };
  for (const auto& c : cases) {
    std::string path = expand(c.path);
    SCOPED_TRACE(path);
    char* r = tov::lrealpath(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, path.c_str());
    EXPECT_EQ(std::string(r), expand(c.result));
    std::free(r);
  }
}

// The tree:
//   @/opt/x/bin/tov-ar      executable: an installation moved to /opt/x
//   @/usr/bin/tov-ar        executable: the configured place, rebuilt in the tree
//   @/opt/y/bin/tov-ar      symbolic link to @/usr/bin/tov-ar
//   @/opt/z/bin/tov-ar      symbolic link to @/opt/x/bin/tov-ar
//   @/trap/dir/tov-ar/      a directory of the program's name
//   @/trap/plain/tov-ar     a file of that name without execute permission
//   @/empty/, @/nowhere/    directories without the program
class Relocate : public Tree {
 protected:
  void SetUp() override {
    Tree::SetUp();
    using namespace tov::test;
    write_file(dir_ / "opt/x/bin/tov-ar", "", 0755);
    write_file(dir_ / "usr/bin/tov-ar", "", 0755);
    symlink_to(root_ + "/usr/bin/tov-ar", dir_ / "opt/y/bin/tov-ar");
    symlink_to(root_ + "/opt/x/bin/tov-ar", dir_ / "opt/z/bin/tov-ar");
    make_dirs(dir_ / "trap/dir/tov-ar");
    write_file(dir_ / "trap/plain/tov-ar", "", 0644);
    make_dirs(dir_ / "empty");
    make_dirs(dir_ / "nowhere");
  }

  // PATH and the current directory as a case wants them.
  void set_scene(const std::optional<std::string>& path, const char* cwd) {
    if (path) {
      setenv("PATH", expand(*path).c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    if (cwd != nullptr) {
      ASSERT_EQ(chdir(expand(cwd).c_str()), 0) << cwd;
    }
  }
};

const std::optional<std::string> unset;

struct relocate_case {
  const char* what;
  std::string program;
  std::string bin_dir;
  std::string configured_dir;
  int resolve_links;
  std::optional<std::string> path;  // PATH; nullopt: unset
  const char* cwd;                  // null: wherever the test runs
  std::optional<std::string> result;
};

// The cases that hang on trees, links, PATH or the current directory; those on
// paths alone are in the shared table below.
const relocate_case relocate_cases[] = {
    // The worked examples.
    {"moved tree, lib", "@/opt/x/bin/tov-ar", bindir, libdir, 1, unset, nullptr,
     "@/opt/x/bin/../lib/tov/"},
    {"moved tree, libexec", "@/opt/x/bin/tov-ar", bindir, libexecdir, 1, unset, nullptr,
     "@/opt/x/bin/../libexec/tov/"},
    {"moved tree, links ignored", "@/opt/x/bin/tov-ar", bindir, libdir, 0, unset, nullptr,
     "@/opt/x/bin/../lib/tov/"},
    {"program in the tree's bin_dir", "@/usr/bin/tov-ar", "@/usr/bin/", "@/usr/lib/tov/", 1, unset,
     nullptr, std::nullopt},
    {"bare name found nowhere", "tov-ar", bindir, libdir, 1, "@/empty", "@/nowhere", "../lib/tov/"},

    // The search along PATH for a bare name.
    {"bare name without PATH", "tov-ar", bindir, libdir, 0, unset, "@/nowhere", "../lib/tov/"},
    {"bare name on PATH", "tov-ar", bindir, libdir, 1, "@/empty:@/opt/x/bin", "@/nowhere",
     "@/opt/x/bin/../lib/tov/"},
    {"bare name on PATH, links ignored", "tov-ar", bindir, libdir, 0, "@/empty:@/opt/x/bin",
     "@/nowhere", "@/opt/x/bin/../lib/tov/"},
    {"PATH entry ending in a slash gets no second one", "tov-ar", bindir, libdir, 0, "@/opt/x/bin/",
     "@/nowhere", "@/opt/x/bin/../lib/tov/"},
    {"directory and non-executable of the name are passed over", "tov-ar", bindir, libdir, 0,
     "@/trap/dir:@/trap/plain:@/opt/x/bin", "@/nowhere", "@/opt/x/bin/../lib/tov/"},
    {"empty PATH tries the current directory", "tov-ar", bindir, libdir, 0, "", "@/opt/x/bin",
     "./../lib/tov/"},
    {"empty PATH, resolved", "tov-ar", bindir, libdir, 1, "", "@/opt/x/bin",
     "@/opt/x/bin/../lib/tov/"},
    {"empty PATH, not in the current directory", "tov-ar", bindir, libdir, 0, "", "@/nowhere",
     "../lib/tov/"},
    {"leading empty entry", "tov-ar", bindir, libdir, 0, ":@/usr/bin", "@/opt/x/bin",
     "./../lib/tov/"},
    {"middle empty entry", "tov-ar", bindir, libdir, 0, "@/empty::@/usr/bin", "@/opt/x/bin",
     "./../lib/tov/"},
    {"trailing empty entry", "tov-ar", bindir, libdir, 0, "@/empty:", "@/opt/x/bin",
     "./../lib/tov/"},
    {"search stops at the first hit", "tov-ar", bindir, libdir, 0, "@/opt/x/bin::@/usr/bin",
     "@/opt/x/bin", "@/opt/x/bin/../lib/tov/"},
    {"a name with a slash is not searched", "sub/tov-ar", bindir, libdir, 0, "@/opt/x/bin",
     "@/nowhere", "sub/../lib/tov/"},

    // Symbolic links.
    {"link into bin_dir, resolved", "@/opt/y/bin/tov-ar", "@/usr/bin/", "@/usr/lib/tov/", 1, unset,
     nullptr, std::nullopt},
    {"link into bin_dir, ignored", "@/opt/y/bin/tov-ar", "@/usr/bin/", "@/usr/lib/tov/", 0, unset,
     nullptr, "@/opt/y/bin/../lib/tov/"},
    {"link to a moved tree, resolved", "@/opt/z/bin/tov-ar", bindir, libdir, 1, unset, nullptr,
     "@/opt/x/bin/../lib/tov/"},
    {"link to a moved tree, ignored", "@/opt/z/bin/tov-ar", bindir, libdir, 0, unset, nullptr,
     "@/opt/z/bin/../lib/tov/"},
    {"link found on PATH, resolved", "tov-ar", bindir, libdir, 1, "@/opt/z/bin", "@/nowhere",
     "@/opt/x/bin/../lib/tov/"},

    // The shapes of the settings.
    {"configured_dir below bin_dir", "@/opt/x/bin/tov-ar", bindir, "/usr/bin/plugins/", 1, unset,
     nullptr, "@/opt/x/bin/plugins/"},
    {"configured_dir equal to bin_dir", "@/opt/x/bin/tov-ar", bindir, bindir, 1, unset, nullptr,
     "@/opt/x/bin/"},
    {"no common component", "@/opt/x/bin/tov-ar", bindir, "lib/tov/", 1, unset, nullptr,
     std::nullopt},
    {"empty program path, resolved", "", bindir, libdir, 1, "@/opt/x/bin", "@/opt/x/bin",
     std::nullopt},
};

void PrintTo(const relocate_case& c, std::ostream* os) {
  *os << c.what;
}

class RelocateCases : public Relocate, public ::testing::WithParamInterface<relocate_case> {};

TEST_P(RelocateCases, GivesTheRelocatedDirectory) {
  const relocate_case& c = GetParam();
  set_scene(c.path, c.cwd);
  std::string program = expand(c.program);
  std::string bin_dir = expand(c.bin_dir), configured = expand(c.configured_dir);

  auto got = take(tov::make_relative_prefix_1(program.c_str(), bin_dir.c_str(), configured.c_str(),
                                              c.resolve_links));
  std::optional<std::string> expected;
  if (c.result) expected = expand(*c.result);
  EXPECT_EQ(got, expected);

  // The public pair differ only in the link rule.
  auto through = take(c.resolve_links ? tov::make_relative_prefix(program.c_str(), bin_dir.c_str(),
                                                                  configured.c_str())
                                      : tov::make_relative_prefix_ignore_links(
                                            program.c_str(), bin_dir.c_str(), configured.c_str()));
  EXPECT_EQ(through, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelocateCases, ::testing::ValuesIn(relocate_cases),
                         [](const auto& instance) { return test_name(instance.param.what); });

// ---------------------------------------------------------------------------
// The rule on paths alone, from the table the manual pages' CMake copy of the
// rule is checked against too (TOV_RELOCATE_CASES names the file).

struct rule_case {
  std::string what;
  std::string program, bin_dir, configured_dir;
  std::optional<std::string> result;
  std::string error;  // why the table could not be read; empty when it could
};

void PrintTo(const rule_case& c, std::ostream* os) {
  *os << c.what;
}

// One case a line: what|program|bin_dir|configured_dir|result, "(none)" for
// null; blank lines and lines starting with "#" are passed over. A table that
// cannot be read gives one case that fails with the reason.
std::vector<rule_case> read_rule_cases(const std::string& file) {
  std::ifstream in(file);
  if (!in) return {{"unreadable", "", "", "", std::nullopt, "cannot read " + file}};
  std::vector<rule_case> cases;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields(1);
    for (char ch : line) {
      if (ch == '|') {
        fields.emplace_back();
      } else {
        fields.back() += ch;
      }
    }
    if (fields.size() != 5) {
      return {{"malformed", "", "", "", std::nullopt,
               file + ":" + std::to_string(number) + ": not five fields: " + line}};
    }
    rule_case c{fields[0], fields[1], fields[2], fields[3], fields[4], ""};
    if (fields[4] == "(none)") c.result = std::nullopt;
    cases.push_back(c);
  }
  if (cases.empty()) return {{"empty", "", "", "", std::nullopt, file + ": no cases"}};
  return cases;
}

class RelocationRule : public Tree, public ::testing::WithParamInterface<rule_case> {};

TEST_P(RelocationRule, GivesTheTablesResult) {
  const rule_case& c = GetParam();
  ASSERT_EQ(c.error, "");
  // Without PATH a bare name stays as it is, as the table assumes.
  unsetenv("PATH");
  const char* program = c.program.c_str();
  const char* bin_dir = c.bin_dir.c_str();
  const char* configured = c.configured_dir.c_str();
  EXPECT_EQ(take(tov::make_relative_prefix_1(program, bin_dir, configured, 0)), c.result);
  EXPECT_EQ(take(tov::make_relative_prefix_ignore_links(program, bin_dir, configured)), c.result);
}

INSTANTIATE_TEST_SUITE_P(Table, RelocationRule,
                         ::testing::ValuesIn(read_rule_cases(TOV_RELOCATE_CASES)),
                         [](const auto& instance) { return test_name(instance.param.what); });

TEST_F(Relocate, NullArgumentsGiveNull) {
  const char* p = "/opt/x/bin/tov-ar";
  for (int resolve : {0, 1}) {
    EXPECT_EQ(tov::make_relative_prefix_1(nullptr, bindir, libdir, resolve), nullptr);
    EXPECT_EQ(tov::make_relative_prefix_1(p, nullptr, libdir, resolve), nullptr);
    EXPECT_EQ(tov::make_relative_prefix_1(p, bindir, nullptr, resolve), nullptr);
  }
}

TEST_F(Relocate, LongPathValuesAreSearchedWhole) {
  // The candidate buffer changes from the stack to the heap at 4032 bytes;
  // the hit is in the last entry, after a long one that holds nothing.
  std::string last = root_ + "/opt/x/bin";
  std::string name = "tov-ar";
  std::size_t threshold_path_length = 4032 - name.size() - 2;
  for (std::size_t length : {threshold_path_length - 1, threshold_path_length,
                             threshold_path_length + 1, std::size_t{20000}}) {
    SCOPED_TRACE(length);
    std::string filler = root_ + "/empty/";
    filler += std::string(length - filler.size() - 1 - last.size(), 'p');
    std::string path = filler + ":" + last;
    ASSERT_EQ(path.size(), length);
    setenv("PATH", path.c_str(), 1);
    auto got = take(tov::make_relative_prefix_ignore_links(name.c_str(), bindir, libdir));
    EXPECT_EQ(got, last + "/../lib/tov/");
  }
}

TEST_F(Relocate, EachFailedAllocationGivesNull) {
  // A PATH long enough to put the candidate buffer on the heap: that buffer
  // and the result are the library's own allocations.
  std::string last = root_ + "/opt/x/bin";
  setenv("PATH", (root_ + "/empty/" + std::string(5000, 'p') + ":" + last).c_str(), 1);
  int failures = 0;
  std::optional<std::string> got;
  for (int n = 0; n < 20 && !got; ++n) {
    mallocs_before_failure = n;
    got = take(tov::make_relative_prefix_ignore_links("tov-ar", bindir, libdir));
    mallocs_before_failure = -1;
    if (!got) ++failures;
  }
  EXPECT_EQ(got, last + "/../lib/tov/");
  EXPECT_EQ(failures, 2);
}

TEST_F(Relocate, ReadsPathAtTheTimeOfTheCall) {
  ASSERT_EQ(chdir(expand("@/nowhere").c_str()), 0);
  setenv("PATH", expand("@/opt/x/bin").c_str(), 1);
  EXPECT_EQ(take(tov::make_relative_prefix("tov-ar", bindir, libdir)),
            expand("@/opt/x/bin/../lib/tov/"));
  setenv("PATH", expand("@/empty").c_str(), 1);
  EXPECT_EQ(take(tov::make_relative_prefix("tov-ar", bindir, libdir)), "../lib/tov/");
}

}  // namespace
