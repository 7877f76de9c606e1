// Prefix lists: how they are filled and split, and the file search over real
// directory trees, with and without the tracing lines.
#include "search/prefix_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

// The binary is linked with --wrap=free, so that a test can see which blocks
// the library releases. The record is a fixed array: nothing here allocates.
namespace {
void* freed_blocks[64];
std::size_t freed_count = 0;
bool recording_frees = false;
}  // namespace
extern "C" void __real_free(void* block);
extern "C" void __wrap_free(void* block) {
  if (recording_frees && freed_count < std::size(freed_blocks)) freed_blocks[freed_count++] = block;
  __real_free(block);
}

namespace {

using tov::path_prefix;
using tov::prefix_entry;
using tov::test::scratch_dir;

std::vector<std::string> entries_of(const path_prefix& list) {
  std::vector<std::string> v;
  for (const prefix_entry* e = list.entries; e != nullptr; e = e->next) v.emplace_back(e->dir);
  return v;
}

// The blocks handed to free() while `f` runs, in the order freed.
template <typename F>
std::vector<void*> freed_during(F f) {
  freed_count = 0;
  recording_frees = true;
  f();
  recording_frees = false;
  return std::vector<void*>(freed_blocks, freed_blocks + freed_count);
}

// Sends standard error to a file for its lifetime.
class stderr_capture {
 public:
  explicit stderr_capture(std::string file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~stderr_capture() { restore(); }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  std::string text() {
    restore();
    return tov::test::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

  std::string file_;
  int saved_ = -1;
};

class PrefixList : public ::testing::Test {
 protected:
  void TearDown() override {
    tov::find_file_set_debug(false);
    tov::free_path_prefix(&list_);
  }

  // Runs `f` with tracing on and returns what it wrote to standard error.
  template <typename F>
  std::string traced(F f) {
    tov::find_file_set_debug(true);
    stderr_capture capture(dir_ / "stderr");
    f();
    std::string text = capture.text();
    tov::find_file_set_debug(false);
    return text;
  }

  scratch_dir dir_;
  path_prefix list_{};
};

struct split_case {
  const char* paths;
  std::vector<std::string> prefixes;
  int longest;
};

const split_case split_cases[] = {
    {"", {"./"}, 2},
    {"a:b/", {"a/", "b/"}, 2},
    {"a::b", {"a/", "./", "b/"}, 2},
    {":", {"./", "./"}, 2},
    {"::", {"./", "./", "./"}, 2},
    {"a:", {"a/", "./"}, 2},
    {":a", {"./", "a/"}, 2},
    {"/usr/bin:/opt/tc/bin/", {"/usr/bin/", "/opt/tc/bin/"}, 12},
    {"/", {"/"}, 1},
    {"x//:y", {"x//", "y/"}, 3},
    {"a b:c\td", {"a b/", "c\td/"}, 4},
};

TEST_F(PrefixList, FromStringSplitsAtEveryColon) {
  for (const auto& c : split_cases) {
    SCOPED_TRACE(std::string("'") + c.paths + "'");
    tov::prefix_from_string(c.paths, &list_);
    EXPECT_EQ(entries_of(list_), c.prefixes);
    EXPECT_EQ(list_.longest, c.longest);
    tov::free_path_prefix(&list_);
  }
}

TEST_F(PrefixList, FromStringAppendsAfterWhatIsThere) {
  tov::add_prefix_begin(&list_, "/first/");
  tov::prefix_from_string("x:y", &list_);
  EXPECT_EQ(entries_of(list_), (std::vector<std::string>{"/first/", "x/", "y/"}));
  EXPECT_EQ(list_.longest, 7);
  // Later strings and single prefixes keep going at the end, in order.
  tov::prefix_from_string("z::w/", &list_);
  tov::add_prefix(&list_, "last");
  tov::add_prefix_begin(&list_, "front/");
  EXPECT_EQ(entries_of(list_),
            (std::vector<std::string>{"front/", "/first/", "x/", "y/", "z/", "./", "w/", "last"}));
}

TEST_F(PrefixList, FromStringTracesEachPrefix) {
  std::string text = traced([this] { tov::prefix_from_string("a::b/", &list_); });
  EXPECT_EQ(text,
            "Convert string 'a::b/' into prefixes, separator = ':'\n"
            "  - add prefix: a/\n"
            "  - add prefix: ./\n"
            "  - add prefix: b/\n");
  std::string silent = [this] {
    stderr_capture capture(dir_ / "stderr");
    tov::prefix_from_string("c", &list_);
    return capture.text();
  }();
  EXPECT_EQ(silent, "");
}

TEST_F(PrefixList, FromEnvReadsTheVariableWhenSet) {
  const char* var = "TOV_PREFIX_LIST_TEST_VAR";
  tov::add_prefix(&list_, "keep/");

  unsetenv(var);
  tov::prefix_from_env(var, &list_);
  EXPECT_EQ(entries_of(list_), std::vector<std::string>{"keep/"});

  // Set but empty names the current directory.
  setenv(var, "", 1);
  tov::prefix_from_env(var, &list_);
  EXPECT_EQ(entries_of(list_), (std::vector<std::string>{"keep/", "./"}));

  setenv(var, "/opt/bin:rel", 1);
  tov::prefix_from_env(var, &list_);
  EXPECT_EQ(entries_of(list_), (std::vector<std::string>{"keep/", "./", "/opt/bin/", "rel/"}));
  unsetenv(var);
}

TEST_F(PrefixList, AddPutsPrefixesAtEitherEndAsGiven) {
  tov::add_prefix(&list_, "a/");
  tov::add_prefix_begin(&list_, "b/");
  tov::add_prefix_begin(&list_, "c/");  // the one added last comes first
  tov::add_prefix(&list_, "d");         // taken unchanged, without a "/"
  tov::add_prefix(&list_, "a/");        // a second entry, not merged
  tov::do_add_prefix(&list_, "e/", true);
  tov::do_add_prefix(&list_, "f/", false);
  EXPECT_EQ(entries_of(list_), (std::vector<std::string>{"e/", "c/", "b/", "a/", "d", "a/", "f/"}));
}

TEST_F(PrefixList, AddCopiesThePrefix) {
  char prefix[] = "mine/";
  tov::add_prefix(&list_, prefix);
  tov::add_prefix_begin(&list_, prefix);
  prefix[0] = 'X';
  EXPECT_EQ(entries_of(list_), (std::vector<std::string>{"mine/", "mine/"}));
  EXPECT_NE(list_.entries->dir, prefix);
}

TEST_F(PrefixList, LongestOnlyGrows) {
  struct {
    const char* prefix;
    bool at_front;
    int longest;
  } steps[] = {
      {"/usr/", false, 5}, {"b/", false, 5}, {"", true, 5}, {"/opt/tc/", true, 8}, {"x/", false, 8},
  };
  EXPECT_EQ(list_.longest, 0);
  for (const auto& s : steps) {
    tov::do_add_prefix(&list_, s.prefix, s.at_front);
    EXPECT_EQ(list_.longest, s.longest) << "after " << s.prefix;
  }
}

TEST_F(PrefixList, FreeReleasesEveryEntryAndLeavesTheListAsNew) {
  tov::prefix_from_string("a::/usr/lib/", &list_);
  tov::add_prefix_begin(&list_, "front/");
  tov::add_prefix(&list_, "back");
  std::vector<void*> owned;
  for (prefix_entry* e = list_.entries; e != nullptr; e = e->next) {
    owned.push_back(e);
    owned.push_back(e->dir);
  }
  ASSERT_EQ(owned.size(), 10u);

  std::vector<void*> freed = freed_during([this] { tov::free_path_prefix(&list_); });
  std::sort(owned.begin(), owned.end());
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, owned);  // each entry and each prefix, once
  EXPECT_EQ(list_.entries, nullptr);
  EXPECT_EQ(list_.longest, 0);

  // Emptied, the list is as new: it fills again, and `longest` starts over.
  tov::prefix_from_string("x", &list_);
  EXPECT_EQ(entries_of(list_), std::vector<std::string>{"x/"});
  EXPECT_EQ(list_.longest, 2);
  tov::free_path_prefix(&list_);

  // An empty list has nothing to free.
  EXPECT_EQ(freed_during([this] { tov::free_path_prefix(&list_); }), std::vector<void*>{});
  EXPECT_EQ(list_.entries, nullptr);
}

// A tree of prefixes, each holding something named "tool":
//   dir/tool        a directory
//   exe/tool        an executable file        exe2/tool  another one
//   plain/tool      a file without execute permission
//   link/tool       a symbolic link to exe/tool
//   dirlink/tool    a symbolic link to dir/tool
//   dangling/tool   a symbolic link to nothing
//   exe/sub/tool    an executable under a subdirectory
//   abcx            an executable beside the prefixes
//   <long>/tool     an executable under a long directory name
const std::string long_name(200, 'L');

struct find_case {
  const char* what;
  std::vector<std::string> prefixes;  // "@" stands for the tree's root
  std::string name;
  int mode;
  const char* found;  // null: nothing
};

const find_case find_cases[] = {
    {"directory of the name is passed over", {"@/dir/", "@/exe/"}, "tool", X_OK, "@/exe/tool"},
    {"first match wins", {"@/exe/", "@/exe2/"}, "tool", X_OK, "@/exe/tool"},
    {"file without execute permission is passed over",
     {"@/plain/", "@/exe2/"},
     "tool",
     X_OK,
     "@/exe2/tool"},
    {"the same file passes a read check", {"@/plain/", "@/exe2/"}, "tool", R_OK, "@/plain/tool"},
    {"symbolic link gives the link's path", {"@/link/", "@/exe2/"}, "tool", X_OK, "@/link/tool"},
    {"link to a directory is passed over", {"@/dirlink/", "@/exe2/"}, "tool", X_OK, "@/exe2/tool"},
    {"dangling link is passed over", {"@/dangling/", "@/exe2/"}, "tool", R_OK, "@/exe2/tool"},
    {"missing directories are passed over", {"@/missing/", "@/exe2/"}, "tool", X_OK, "@/exe2/tool"},
    {"nothing passes", {"@/dir/", "@/plain/", "@/missing/"}, "tool", X_OK, nullptr},
    {"empty list", {}, "tool", X_OK, nullptr},
    {"prefix without a slash is joined as it is", {"@/abc"}, "x", X_OK, "@/abcx"},
    {"a name with a slash inside is relative",
     {"@/dir/", "@/exe/"},
     "sub/tool",
     X_OK,
     "@/exe/sub/tool"},
    {"a long prefix after a short one",
     {"@/x/", "@/" + long_name + "/"},
     "tool",
     X_OK,
     "@/LONG/tool"},
    {"a long prefix before a short one",
     {"@/" + long_name + "/", "@/x/"},
     "tool",
     X_OK,
     "@/LONG/tool"},
    {"absolute name against an empty list", {}, "@/exe/tool", X_OK, "@/exe/tool"},
    {"absolute name ignores the list", {"@/exe2/"}, "@/exe/tool", X_OK, "@/exe/tool"},
    {"absolute name failing its check", {"@/exe2/"}, "@/plain/tool", X_OK, nullptr},
    {"absolute name failing against an empty list", {}, "@/missing/tool", R_OK, nullptr},
    {"absolute name of a directory has no directory test", {}, "@/dir/tool", X_OK, "@/dir/tool"},
};

class FindAFile : public PrefixList {
 protected:
  void SetUp() override {
    using namespace tov::test;
    make_dirs(dir_ / "dir/tool");
    write_file(dir_ / "exe/tool", "", 0755);
    write_file(dir_ / "exe2/tool", "", 0755);
    write_file(dir_ / "plain/tool", "", 0644);
    symlink_to(dir_ / "exe/tool", dir_ / "link/tool");
    symlink_to(dir_ / "dir/tool", dir_ / "dirlink/tool");
    symlink_to(dir_ / "nowhere", dir_ / "dangling/tool");
    write_file(dir_ / "exe/sub/tool", "", 0755);
    write_file(dir_ / "abcx", "", 0755);
    write_file(dir_ / (long_name + "/tool"), "", 0755);
  }

  std::string expand(const std::string& s) const {
    std::string out = s;
    if (!out.empty() && out[0] == '@') out = dir_.path() + out.substr(1);
    auto at = out.find("LONG");
    if (at != std::string::npos) out.replace(at, 4, long_name);
    return out;
  }
};

TEST_F(FindAFile, FindsTheFirstAcceptableCandidate) {
  for (const auto& c : find_cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : c.prefixes) tov::add_prefix(&list_, expand(p).c_str());
    std::string name = expand(c.name);

    char* found = tov::find_a_file(&list_, name.c_str(), c.mode);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << found;
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(std::string(found), expand(c.found));
    }
    std::free(found);
    tov::free_path_prefix(&list_);
  }
}

struct trace_case {
  const char* what;
  std::vector<std::string> prefixes;
  std::string name;
  int mode;
  std::string trace;  // "@" stands for the fixture's directory
};

const trace_case trace_cases[] = {
    {"candidates up to the match",
     {"@/dir/", "@/plain/", "@/exe/", "@/exe2/"},
     "tool",
     X_OK,
     "Looking for 'tool'\n"
     "  - trying: @/dir/tool\n"
     "  - trying: @/plain/tool\n"
     "  - trying: @/exe/tool\n"},
    {"every candidate when nothing passes",
     {"@/dir/", "@/missing/"},
     "tool",
     X_OK,
     "Looking for 'tool'\n  - trying: @/dir/tool\n  - trying: @/missing/tool\n"},
    {"empty list", {}, "tool", X_OK, "Looking for 'tool'\n  - failed: no entries in prefix list\n"},
    {"absolute name found",
     {"@/exe2/"},
     "@/exe/tool",
     X_OK,
     "Looking for '@/exe/tool'\n  - found: absolute path\n"},
    {"absolute name not found",
     {"@/exe2/"},
     "@/plain/tool",
     X_OK,
     "Looking for '@/plain/tool'\n  - failed to locate using absolute path\n"},
};

TEST_F(FindAFile, TracesTheSearch) {
  for (const auto& c : trace_cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : c.prefixes) tov::add_prefix(&list_, expand(p).c_str());
    char* found = nullptr;
    std::string text =
        traced([&] { found = tov::find_a_file(&list_, expand(c.name).c_str(), c.mode); });
    std::string expected = c.trace;
    for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + 1))
      expected.replace(at, 1, dir_.path());
    EXPECT_EQ(text, expected);
    std::free(found);
    tov::free_path_prefix(&list_);
  }
}

// Starting from a later entry and learning which entry matched let a caller
// pass over one match and go on with the entries after it.
TEST_F(FindAFile, FromAnEntryReportsTheEntryThatMatched) {
  for (const char* p : {"@/dir/", "@/exe/", "@/plain/", "@/link/", "@/exe2/"})
    tov::add_prefix(&list_, expand(p).c_str());
  const tov::prefix_entry* entries[5];
  const tov::prefix_entry* e = list_.entries;
  for (auto& slot : entries) {
    slot = e;
    e = e->next;
  }

  // Going on after each match visits every acceptable entry once, in order.
  std::vector<std::string> found_all;
  const tov::prefix_entry* start = list_.entries;
  for (;;) {
    const tov::prefix_entry* match = entries[0];
    char* found = tov::find_a_file_from(&list_, start, "tool", X_OK, &match);
    if (found == nullptr) {
      EXPECT_EQ(match, nullptr);
      break;
    }
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(std::string(found), std::string(match->dir) + "tool");
    found_all.emplace_back(found);
    std::free(found);
    start = match->next;
  }
  EXPECT_EQ(found_all, (std::vector<std::string>{expand("@/exe/tool"), expand("@/link/tool"),
                                                 expand("@/exe2/tool")}));

  // A start past an acceptable entry does not see it; a null start sees none.
  const tov::prefix_entry* match = nullptr;
  char* found = tov::find_a_file_from(&list_, entries[2], "tool", R_OK, &match);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(match, entries[2]) << "plain/tool passes a read check";
  std::free(found);
  EXPECT_EQ(tov::find_a_file_from(&list_, nullptr, "tool", R_OK, &match), nullptr);
  EXPECT_EQ(match, nullptr);

  // An absolute name matches no entry; a null match pointer is allowed.
  std::string absolute = expand("@/exe/tool");
  match = entries[0];
  found = tov::find_a_file_from(&list_, entries[4], absolute.c_str(), X_OK, &match);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), absolute);
  EXPECT_EQ(match, nullptr);
  std::free(found);
  found = tov::find_a_file_from(&list_, entries[3], "tool", X_OK, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), expand("@/link/tool"));
  std::free(found);
}

TEST_F(FindAFile, IsSilentWithoutTracing) {
  std::string text = [this] {
    stderr_capture capture(dir_ / "stderr");
    char* found = tov::find_a_file(&list_, "tool", X_OK);
    EXPECT_EQ(found, nullptr);
    return capture.text();
  }();
  EXPECT_EQ(text, "");
}

}  // namespace
