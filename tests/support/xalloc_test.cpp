// Checked allocation: the zero-size rules, xstrdup, xstrerror and the
// out-of-memory report, which ends the process and so runs in a child.
#include "support/xalloc.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Built with a sanitizer that has its own allocator
// (AddressSanitizer or ThreadSanitizer).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOV_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOV_TEST_SANITIZER_ALLOCATOR 1
#endif

#ifdef TOV_TEST_SANITIZER_ALLOCATOR
// Huge requests must come back as null, as from the C library, so that the
// report of the allocators can be seen.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

// The binary is linked with --wrap=strerror so that the C library's answer can
// be replaced by null, which it never gives on its own.
namespace {
bool strerror_gives_null = false;
}
extern "C" char* __real_strerror(int errnum);
extern "C" char* __wrap_strerror(int errnum) {
  return strerror_gives_null ? nullptr : __real_strerror(errnum);
}

namespace {

using tov::xcalloc;
using tov::xmalloc;
using tov::xrealloc;

// Far beyond what any allocator hands out, yet no overflow in the report.
constexpr std::size_t huge = SIZE_MAX / 2;

// The exact report; a sanitizer's allocator notes the failed request first.
std::string oom_report(const std::string& name, const std::string& size) {
  std::string sep = name.empty() ? "" : ": ";
#ifdef TOV_TEST_SANITIZER_ALLOCATOR
  std::string note =
      "(==[0-9]+==WARNING: (Address|Thread)Sanitizer failed to allocate 0x[0-9a-f]+ bytes\n)?";
#else
  std::string note;
#endif
  return "^" + note + "\n" + name + sep + "out of memory allocating " + size +
         " bytes after a total of [0-9]+ bytes\n$";
}

// Where a block that must outlive a failed call is kept reachable.
void* volatile kept_block = nullptr;

TEST(Xalloc, ZeroSizeGivesDistinctUsableBlocks) {
  char* a = static_cast<char*>(xmalloc(0));
  char* b = static_cast<char*>(xmalloc(0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a[0] = 'x';  // one byte is there to use
  b[0] = 'y';
  EXPECT_EQ(a[0], 'x');
  std::free(a);
  std::free(b);
}

TEST(Xalloc, CallocZeroFillsAndTreatsZeroAsOneByte) {
  struct {
    std::size_t count, size, usable;
  } cases[] = {{0, 5, 1}, {5, 0, 1}, {0, 0, 1}, {4, 8, 32}, {1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    auto* p = static_cast<unsigned char*>(xcalloc(c.count, c.size));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < c.usable; ++i) EXPECT_EQ(p[i], 0u) << "byte " << i;
    std::free(p);
  }
}

TEST(Xalloc, ReallocOfNullAllocatesAndGrowingKeepsContent) {
  char* p = static_cast<char*>(xrealloc(nullptr, 4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(xrealloc(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  p[(1 << 20) - 1] = 'z';
  std::free(p);
}

TEST(Xalloc, ReallocToZeroKeepsAOneByteBlock) {
  char* p = static_cast<char*>(xmalloc(64));
  p[0] = 'k';
  // realloc(p, 0) would free the block; the rule keeps one byte alive.
  char* q = static_cast<char*>(xrealloc(p, 0));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[0], 'k');
  std::free(q);

  char* r = static_cast<char*>(xrealloc(nullptr, 0));
  ASSERT_NE(r, nullptr);
  r[0] = 'r';
  std::free(r);
}

TEST(Xalloc, StrdupCopiesIncludingTerminator) {
  for (const char* s : {"", "a", "with spaces and\nnewline", "/usr/lib/tov/"}) {
    char* copy = tov::xstrdup(s);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, s);
    EXPECT_STREQ(copy, s);
    std::free(copy);
  }
}

TEST(Xstrerror, PassesTheLibraryTextThrough) {
  for (int e : {EACCES, ENOENT, 0, 123456, -7}) {
    SCOPED_TRACE(e);
    std::string expected = std::strerror(e);
    EXPECT_EQ(std::string(tov::xstrerror(e)), expected);
  }
}

TEST(Xstrerror, FallsBackWhenTheLibraryHasNoText) {
  struct {
    int errnum;
    const char* text;
  } cases[] = {
      {42, "undocumented error #42"},
      {0, "undocumented error #0"},
      {-1, "undocumented error #-1"},
      {INT_MAX, "undocumented error #2147483647"},
      // The longest text fills the whole buffer.
      {INT_MIN, "undocumented error #-2147483648"},
  };
  strerror_gives_null = true;
  for (const auto& c : cases) {
    const char* text = tov::xstrerror(c.errnum);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
  }
  // The text lives in one shared buffer that the next fallback overwrites.
  const char* first = tov::xstrerror(1);
  const char* second = tov::xstrerror(2);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "undocumented error #2");
  strerror_gives_null = false;
}

TEST(XallocDeathTest, HugeRequestsReportTheSizeAskedFor) {
  struct {
    const char* what;
    void (*call)();
    std::string size;
  } cases[] = {
      {"xmalloc", [] { (void)xmalloc(huge); }, std::to_string(huge)},
      {"xrealloc of null", [] { (void)xrealloc(nullptr, huge); }, std::to_string(huge)},
      {"xrealloc of a block",
       [] {
         kept_block = xmalloc(16);
         (void)xrealloc(kept_block, huge);
       },
       std::to_string(huge)},
      {"xcalloc reports the product",
       [] { (void)xcalloc(std::size_t{1} << 20, std::size_t{1} << 40); },
       std::to_string(std::size_t{1} << 60)},
      {"xcalloc the other way round", [] { (void)xcalloc(std::size_t{1} << 40, 3); },
       std::to_string((std::size_t{1} << 40) * 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), oom_report("", c.size));
  }
}

#ifndef TOV_TEST_SANITIZER_ALLOCATOR
// Caps the address space at its present size.
bool freeze_address_space() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return false;
  unsigned long pages = 0;
  bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  rlimit lim{};
  if (!read || getrlimit(RLIMIT_AS, &lim) != 0) return false;
  lim.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  return setrlimit(RLIMIT_AS, &lim) == 0;
}
#endif

TEST(XallocDeathTest, ZeroSizedRequestsReportOneByte) {
#ifdef TOV_TEST_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer reserves its shadow memory beyond any address-space cap";
#else
  struct {
    const char* what;
    void (*call)();
  } cases[] = {
      {"xmalloc(0)", [] { (void)xmalloc(0); }},
      {"xcalloc(0, 5)", [] { (void)xcalloc(0, 5); }},
      {"xcalloc(5, 0)", [] { (void)xcalloc(5, 0); }},
      {"xrealloc(null, 0)", [] { (void)xrealloc(nullptr, 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          // Let the address space grow no further, then use up what the
          // heap has left, so that even one byte cannot be had.
          if (!freeze_address_space()) _exit(2);
          for (;;) {
            void* volatile block = std::malloc(1);  // kept, so the calls stay
            if (block == nullptr) break;
          }
          c.call();
        },
        ::testing::ExitedWithCode(1), oom_report("", "1"));
  }
#endif
}

TEST(XallocDeathTest, ReportNamesTheProgramOnceSet) {
  struct {
    const char* name;
    std::string pattern;
  } cases[] = {
      {"tov-test", oom_report("tov-test", std::to_string(huge))},
      {"/opt/x/bin/tov-ar", oom_report("/opt/x/bin/tov-ar", std::to_string(huge))},
      // Setting the empty name brings the separator-less form back.
      {"", oom_report("", std::to_string(huge))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          tov::xmalloc_set_program_name(c.name);
          (void)xmalloc(huge);
        },
        ::testing::ExitedWithCode(1), c.pattern);
  }
}

TEST(XallocDeathTest, TotalCountsFromTheBreakOfTheFirstName) {
  // The report measures the program break against the break recorded by the
  // first call; a later call changes the name only.
  EXPECT_EXIT(
      {
        tov::xmalloc_set_program_name("first");
        if (sbrk(65536) == reinterpret_cast<void*>(-1)) _exit(2);
        tov::xmalloc_set_program_name("second");
        if (sbrk(4096) == reinterpret_cast<void*>(-1)) _exit(2);
        tov::xmalloc_failed(7);
      },
      ::testing::ExitedWithCode(1),
      "^\nsecond: out of memory allocating 7 bytes after a total of 69632 bytes\n$");
}

TEST(XallocDeathTest, ExitRunsTheExitHandlers) {
  // xexit ends through exit(), so registered handlers run and streams are
  // flushed, with the status given.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran", stderr); });
        tov::xexit(3);
      },
      ::testing::ExitedWithCode(3), "^exit handler ran$");
}

}  // namespace
