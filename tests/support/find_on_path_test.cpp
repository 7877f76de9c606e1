// The search of a program along a PATH-style list (support/find_on_path.h),
// which relocation and the driver share: which candidate wins, what is
// passed over, and the buffer the caller gives.
#include "support/find_on_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/path_walk.h"
#include "test_util.h"

namespace tov {
namespace {

using test::scratch_dir;

// Directories under one scratch directory, each holding a candidate named
// "tool" of a different kind; the kinds hold for root too (no execute bit at
// all, not a regular file).
class FindOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"exec", "plain", "dir", "fifo", "link", "dirlink", "dangling", "empty"})
      test::make_dirs(at(d));
    test::write_file(at("exec/tool"), "#!/bin/sh\n", 0755);
    test::write_file(at("plain/tool"), "#!/bin/sh\n", 0644);
    test::make_dirs(at("dir/tool"));
    ASSERT_EQ(chmod(at("dir/tool").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(at("fifo/tool").c_str(), 0755), 0);
    test::symlink_to(at("exec/tool"), at("link/tool"));
    test::symlink_to(at("dir/tool"), at("dirlink/tool"));
    test::symlink_to(at("nowhere/tool"), at("dangling/tool"));
  }

  std::string at(const std::string& name) const { return dir_ / name; }

  // The list of the named directories, joined by ":".
  std::string list(const std::vector<std::string>& names) const {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ":" : "") + at(names[i]);
    return out;
  }

  // What find_on_path finds of "tool" along `path`; "" for nothing.
  static std::string found(const std::string& path, struct stat* st = nullptr) {
    std::vector<char> buffer(path_list_room(path.c_str(), "tool"));
    if (!find_on_path(path.c_str(), "tool", buffer.data(), buffer.size(), st)) return "";
    return buffer.data();
  }

  scratch_dir dir_;
};

TEST_F(FindOnPath, TheFirstExecutableRegularFileWinsAndEveryOtherKindIsPassedOver) {
  struct {
    std::vector<std::string> entries;
    const char* want;  // the directory whose candidate is found; null: none
  } cases[] = {
      {{"exec"}, "exec"},
      {{"plain", "exec"}, "exec"},     // no execute bit
      {{"dir", "exec"}, "exec"},       // a directory with one
      {{"fifo", "exec"}, "exec"},      // a FIFO with one
      {{"dirlink", "exec"}, "exec"},   // a link to a directory
      {{"dangling", "exec"}, "exec"},  // a link to nothing
      {{"link", "exec"}, "link"},      // a link to a program: the link's path
      {{"exec", "link"}, "exec"},
      {{"plain", "dir", "fifo", "dirlink", "dangling", "empty"}, nullptr},
      {{"missing", "exec"}, "exec"},
  };
  for (const auto& c : cases) {
    const std::string path = list(c.entries);
    EXPECT_EQ(found(path), c.want != nullptr ? at(c.want) + "/tool" : "") << path;
  }
}

TEST_F(FindOnPath, GivesTheStatusOfTheFileALinkLeadsTo) {
  struct stat program {};
  ASSERT_EQ(stat(at("exec/tool").c_str(), &program), 0);
  struct stat st {};
  ASSERT_EQ(found(list({"plain", "link"}), &st), at("link/tool"));
  EXPECT_EQ(st.st_ino, program.st_ino);
  EXPECT_EQ(st.st_dev, program.st_dev);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FindOnPath, AnEmptyEntryIsTheWorkingDirectoryNamedRelatively) {
  char* before = getcwd(nullptr, 0);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(chdir(at("exec").c_str()), 0);
  // Leading, inner, trailing and the whole list.
  for (const std::string& path :
       {":" + at("plain"), at("plain") + "::" + at("plain"), at("plain") + ":", std::string()})
    EXPECT_EQ(found(path), "./tool") << '"' << path << '"';
  // An entry before the empty one still comes first.
  EXPECT_EQ(found(at("link") + ":"), at("link") + "/tool");
  EXPECT_EQ(chdir(before), 0);
  free(before);
}

TEST_F(FindOnPath, ACandidateThatDoesNotFitThePassedBufferIsPassedOver) {
  // The first entry's candidate is longer than the buffer, the second's fits.
  const std::string longer = at("link") + "/././././././.";
  test::make_dirs(at("s"));
  test::symlink_to(at("exec/tool"), at("s/tool"));
  const std::string path = longer + ":" + at("s");
  std::vector<char> buffer(at("s/tool").size() + 1);
  ASSERT_LT(buffer.size(), longer.size());
  ASSERT_TRUE(find_on_path(path.c_str(), "tool", buffer.data(), buffer.size()));
  EXPECT_EQ(std::string(buffer.data()), at("s/tool"));
  // With no room for any candidate, nothing is found (and nothing written
  // past the buffer: ASan watches it).
  std::vector<char> tiny(4);
  EXPECT_FALSE(find_on_path(path.c_str(), "tool", tiny.data(), tiny.size()));
}

TEST(PathListRoom, FitsEveryCandidateWithItsTerminator) {
  struct {
    const char* list;
    const char* name;
    const char* longest;
  } cases[] = {
      {"", "x", "./x"},          {":", "x", "./x"},     {"a", "tool", "a/tool"},
      {"a/", "tool", "a/tool"},  {"a:bb", "x", "bb/x"}, {"/usr/bin", "nm", "/usr/bin/nm"},
      {"a::", "tool", "./tool"},
  };
  for (const auto& c : cases) {
    const std::size_t room = path_list_room(c.list, c.name);
    EXPECT_GE(room, std::string(c.longest).size() + 1) << c.list;
    // Every candidate is made in that room.
    std::vector<char> buffer(room);
    path_walk walk(c.list);
    for (path_entry entry; walk.next(&entry);)
      EXPECT_NE(path_join(entry, c.name, buffer.data(), buffer.size()), 0u) << c.list;
  }
}

}  // namespace
}  // namespace tov
