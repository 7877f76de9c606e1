// The driver's argument handling and exit-status decoding, called directly.
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tov::driver {
namespace {

// An argv that the driver may rearrange, with its strings kept alive.
struct argv_fixture {
  explicit argv_fixture(std::vector<std::string> args) : strings(std::move(args)) {
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  int argc() const { return static_cast<int>(strings.size()); }
  std::vector<std::string> current(int argc) const {
    std::vector<std::string> v;
    for (int i = 0; i < argc; ++i) v.emplace_back(pointers[i]);
    return v;
  }
};

struct b_case {
  const char* name;
  std::vector<std::string> args;
  int result;
  const char* value;  // null: no option
  std::vector<std::string> remaining;
};

void PrintTo(const b_case& c, std::ostream* os) { *os << c.name; }

class TakeBOption : public ::testing::TestWithParam<b_case> {};

TEST_P(TakeBOption, TakesTheFirstOptionAndItsValue) {
  const b_case& c = GetParam();
  argv_fixture a(c.args);
  int argc = a.argc();
  const char* value = "untouched";
  ASSERT_EQ(take_b_option(&argc, a.pointers.data(), &value), c.result);
  if (c.result == 0) return;
  if (c.value == nullptr) {
    EXPECT_EQ(value, nullptr);
  } else {
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.value);
  }
  EXPECT_EQ(a.current(argc), c.remaining);
  EXPECT_EQ(a.pointers[static_cast<std::size_t>(argc)], nullptr) << "vector must stay null-terminated";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeBOption,
    ::testing::Values(
        b_case{"none", {"tov-ar", "rcs", "x.a"}, 1, nullptr, {"tov-ar", "rcs", "x.a"}},
        b_case{"no_arguments", {"tov-ar"}, 1, nullptr, {"tov-ar"}},
        b_case{"separate", {"tov-ar", "-B", "/p", "rcs"}, 1, "/p", {"tov-ar", "rcs"}},
        b_case{"joined", {"tov-ar", "-B/opt/plugins", "rcs"}, 1, "/opt/plugins", {"tov-ar", "rcs"}},
        b_case{"after_operands", {"tov-nm", "a.o", "-Bdir"}, 1, "dir", {"tov-nm", "a.o"}},
        b_case{"second_goes_to_tool", {"tov-ar", "-Bone", "x", "-Btwo"}, 1, "one", {"tov-ar", "x", "-Btwo"}},
        b_case{"empty_value", {"tov-ar", "-B", "", "t"}, 1, "", {"tov-ar", "t"}},
        b_case{"value_looks_like_option", {"tov-ar", "-B", "-B", "t"}, 1, "-B", {"tov-ar", "t"}},
        b_case{"last", {"tov-ar", "rcs", "-B"}, 0, nullptr, {}},
        b_case{"only", {"tov-ar", "-B"}, 0, nullptr, {}},
        b_case{"element_zero_ignored", {"-Bself", "x"}, 1, nullptr, {"-Bself", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BOptionPrefix, EndsInExactlyTheSlashesNeeded) {
  struct {
    const char* value;
    const char* prefix;
  } cases[] = {{"dir", "dir/"}, {"dir/", "dir/"}, {"x", "x/"}, {"/", "/"}, {"", "./"}, {"a//", "a//"}};
  for (const auto& c : cases) {
    const char* prefix = b_option_prefix(c.value);
    EXPECT_STREQ(prefix, c.prefix) << c.value;
    // A new string only where a "/" was added.
    if (prefix != c.value && c.value[0] != '\0') free(const_cast<char*>(prefix));
  }
}

TEST(DashRule, OnlyAKeyWithoutDashOrAtSignChanges) {
  struct {
    std::vector<std::string> args;
    const char* first_after;  // null: no element 1
  } cases[] = {
      {{"tov-ar", "rcs", "l.a"}, "-rcs"},     {{"tov-ar", "-rcs", "l.a"}, "-rcs"},
      {{"tov-ar", "@rsp"}, "@rsp"},           {{"tov-ar", "t"}, "-t"},
      {{"tov-ar", ""}, "-"},                  {{"tov-ar"}, nullptr},
  };
  for (auto& c : cases) {
    argv_fixture a(c.args);
    apply_dash_rule(a.argc(), a.pointers.data());
    if (c.first_after == nullptr) {
      EXPECT_EQ(a.pointers[1], nullptr);
    } else {
      EXPECT_STREQ(a.pointers[1], c.first_after);
    }
    for (int i = 2; i < a.argc(); ++i) EXPECT_EQ(a.pointers[i], a.strings[i].data());
    if (a.argc() > 1 && a.pointers[1] != a.strings[1].data()) free(a.pointers[1]);
  }
}

TEST(ToolArguments, PluginPairFirstThenEveryArgumentInOrder) {
  argv_fixture a({"tov-nm", "-A", "lib.a", "x y"});
  char** v = make_tool_arguments(a.argc(), a.pointers.data(), "/t/nm", "/p/plugin.so");
  std::vector<std::string> got;
  int i = 0;
  for (; v[i] != nullptr; ++i) got.emplace_back(v[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"/t/nm", "--plugin", "/p/plugin.so", "-A", "lib.a", "x y"}));
  EXPECT_EQ(i, a.argc() + 2);
  EXPECT_EQ(v[i + 1], nullptr) << "room for count + 4 entries, zero-filled";
  free(v);

  argv_fixture alone({"tov-nm"});
  v = make_tool_arguments(alone.argc(), alone.pointers.data(), "nm", "p");
  EXPECT_STREQ(v[0], "nm");
  EXPECT_STREQ(v[1], "--plugin");
  EXPECT_STREQ(v[2], "p");
  EXPECT_EQ(v[3], nullptr);
  free(v);
}

struct status_case {
  int status;
  int exit_status;
  std::string message;
};

TEST(ExitStatus, WaitStatusesDecodeAsTheWrapperReportsThem) {
  const std::string sig9 = "/t/ar terminated with signal 9 [" + std::string(strsignal(9)) + "]\n";
  const std::string sig6core =
      "/t/ar terminated with signal 6 [" + std::string(strsignal(6)) + "], core dumped\n";
  const status_case cases[] = {
      {0, 0, ""},           {0x0300, 3, ""},     {0xff00, 255, ""},      {0x0100, 1, ""},
      {9, 1, sig9},         {0x86, 1, sig6core}, {0x137f, 1, ""} /* stopped by SIGSTOP */,
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    int got = exit_status_for("/t/ar", c.status);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.exit_status) << std::hex << c.status;
    EXPECT_EQ(err, c.message) << std::hex << c.status;
  }
  for (int code = 0; code < 256; ++code) {
    EXPECT_EQ(exit_status_for("t", code << 8), code);
  }
}

}  // namespace
}  // namespace tov::driver
