// String building over null-terminated lists: each builder against the same
// table of lists, plus the ownership rules of reconcat.
#include "support/concat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tov::concat;
using tov::concat_copy;
using tov::concat_copy2;
using tov::concat_length;
using tov::reconcat;

using list = std::vector<const char*>;

// The builders take their lists as variable arguments; this spreads a table
// row into such a call. Unused slots stay null, so the list ends where the
// row does.
template <typename F>
auto spread(F f, const list& l) {
  const char* p[5] = {};
  EXPECT_LE(l.size(), 5u);
  for (std::size_t i = 0; i < l.size() && i < 5; ++i) p[i] = l[i];
  return f(p[0], p[1], p[2], p[3], p[4], nullptr);
}

struct join_case {
  list parts;
  std::string joined;
};

const join_case join_cases[] = {
    {{}, ""},
    {{""}, ""},
    {{"a"}, "a"},
    {{"a", "", "b"}, "ab"},
    {{"/usr/lib/tov/", "mips64-linux-qel", "/", "12"}, "/usr/lib/tov/mips64-linux-qel/12"},
    {{"", "", ""}, ""},
    {{"x y", "\t", "z"}, "x y\tz"},
};

void PrintTo(const join_case& c, std::ostream* os) {
  *os << '"' << c.joined << '"';
}

class Join : public ::testing::TestWithParam<join_case> {};

TEST_P(Join, LengthIsTheSumOfTheParts) {
  const auto& c = GetParam();
  std::size_t n = spread([](auto... a) { return concat_length(a...); }, c.parts);
  EXPECT_EQ(n, c.joined.size());
}

TEST_P(Join, ConcatMakesANewExactString) {
  const auto& c = GetParam();
  char* s = spread([](auto... a) { return concat(a...); }, c.parts);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), c.joined);
  for (const char* part : c.parts) EXPECT_NE(s, part);
  std::free(s);
}

TEST_P(Join, CopyWritesExactlyTheJoinedTextAndOneTerminator) {
  const auto& c = GetParam();
  std::vector<char> dst(c.joined.size() + 8, '#');
  char* r = spread([&dst](auto... a) { return concat_copy(dst.data(), a...); }, c.parts);
  EXPECT_EQ(r, dst.data());
  EXPECT_EQ(std::string(dst.data()), c.joined);
  // Nothing past the terminator is touched.
  for (std::size_t i = c.joined.size() + 1; i < dst.size(); ++i) EXPECT_EQ(dst[i], '#') << i;
}

TEST_P(Join, Copy2FillsTheSharedBuffer) {
  const auto& c = GetParam();
  std::vector<char> dst(c.joined.size() + 8, '#');
  tov::concat_shared_buffer = dst.data();
  char* r = spread([](auto... a) { return concat_copy2(a...); }, c.parts);
  tov::concat_shared_buffer = nullptr;
  EXPECT_EQ(r, dst.data());
  EXPECT_EQ(std::string(dst.data()), c.joined);
  for (std::size_t i = c.joined.size() + 1; i < dst.size(); ++i) EXPECT_EQ(dst[i], '#') << i;
}

TEST_P(Join, ReconcatJoinsAndReleasesTheOldString) {
  const auto& c = GetParam();
  char* old = tov::concat("old", nullptr);
  char* s = spread([old](auto... a) { return reconcat(old, a...); }, c.parts);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s), c.joined);
  std::free(s);  // `old` is gone: a leak checker would see it otherwise
}

INSTANTIATE_TEST_SUITE_P(Lists, Join, ::testing::ValuesIn(join_cases));

TEST(Reconcat, NullOldStringIsAllowed) {
  char* s = reconcat(nullptr, "a", "b", nullptr);
  EXPECT_STREQ(s, "ab");
  std::free(s);
}

TEST(Reconcat, OldStringMayBeOneOfTheParts) {
  // The old text is read before it is released.
  char* old = concat("abc", "def", nullptr);
  char* s = reconcat(old, old, "x", nullptr);
  EXPECT_STREQ(s, "abcdefx");
  char* t = reconcat(s, "<", s, ">", nullptr);
  EXPECT_STREQ(t, "<abcdefx>");
  std::free(t);
}

TEST(Concat, LongPartsAreJoinedWhole) {
  std::string a(5000, 'a'), b(70000, 'b');
  char* s = concat(a.c_str(), "/", b.c_str(), nullptr);
  EXPECT_EQ(std::string(s), a + "/" + b);
  std::free(s);
}

}  // namespace
