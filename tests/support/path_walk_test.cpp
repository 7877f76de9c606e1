// The PATH walk that the searches share (support/path_walk.h): the entries a
// list gives and the candidate each makes, on a table of lists.
#include "support/path_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tov {
namespace {

// The candidate of every entry of `list` for the name "x", in order.
std::vector<std::string> candidates(const char* list) {
  std::vector<std::string> out;
  path_walk walk(list);
  char buffer[64];
  for (path_entry entry; walk.next(&entry);) {
    std::size_t length = path_join(entry, "x", buffer, sizeof buffer);
    EXPECT_EQ(length, std::string(buffer).size()) << list;
    out.emplace_back(buffer);
  }
  path_entry after{};
  EXPECT_FALSE(walk.next(&after)) << "a finished walk stays finished";
  return out;
}

TEST(PathWalk, EveryEntryCountsAndAnEmptyOneIsTheWorkingDirectory) {
  struct {
    const char* list;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"./x"}},
      {":", {"./x", "./x"}},
      {"/bin", {"/bin/x"}},
      {"/bin/", {"/bin/x"}},
      {"/", {"/x"}},
      {"a:b/", {"a/x", "b/x"}},
      {"a::b", {"a/x", "./x", "b/x"}},
      {":a", {"./x", "a/x"}},
      {"a:", {"a/x", "./x"}},
      {"a//:.", {"a//x", "./x"}},
      {"with space:tab\there", {"with space/x", "tab\there/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidates(c.list), c.want) << '"' << c.list << '"';
}

TEST(PathWalk, JoinWritesNothingThatDoesNotFit) {
  path_walk walk("abc");
  path_entry entry{};
  ASSERT_TRUE(walk.next(&entry));
  EXPECT_EQ(path_prefix_length(entry), 4u);
  char buffer[8] = "unused";
  // "abc/" + "xyz" needs 8 bytes with its terminator; 7 is one short.
  EXPECT_EQ(path_join(entry, "xyz", buffer, 7), 0u);
  EXPECT_STREQ(buffer, "unused");
  EXPECT_EQ(path_join(entry, "xyz", buffer, 8), 7u);
  EXPECT_STREQ(buffer, "abc/xyz");
  // The prefix alone, as the prefix lists take it.
  EXPECT_EQ(path_join(path_entry{"", 0}, "", buffer, 3), 2u);
  EXPECT_STREQ(buffer, "./");
}

}  // namespace
}  // namespace tov
