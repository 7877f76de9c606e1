// The temporary directory and temporary files. The directory is chosen once
// per process, so every case runs in a child of its own.
#include "support/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "process_util.h"
#include "test_util.h"

namespace {

using tov::test::scratch_dir;

// Runs `check` in a child; it returns what went wrong, or "" when all is well.
// The child's report becomes the failure message.
#define EXPECT_IN_CHILD(...)                \
  EXPECT_EXIT(                              \
      {                                     \
        std::string why_ = (__VA_ARGS__)(); \
        std::fputs(why_.c_str(), stderr);   \
        std::_Exit(why_.empty() ? 0 : 1);   \
      },                                    \
      ::testing::ExitedWithCode(0), "^$")

bool ended_unsuccessfully(int status) {
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string regex_quote(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// "@" at the start of a setting stands for the fixture's root directory.
std::string expand(const char* setting, const std::string& root) {
  std::string s = setting;
  return !s.empty() && s[0] == '@' ? root + s.substr(1) : s;
}

void set_or_unset(const char* name, const char* setting, const std::string& root) {
  if (setting == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, expand(setting, root).c_str(), 1);
  }
}

bool usable_dir(const char* dir) {
  struct stat st;
  return access(dir, R_OK | W_OK | X_OK) == 0 && stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a directory, sorted.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves root behind so that permission bits count.
std::string become_other_user() {
  if (geteuid() != 0) return "";
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    return std::string("cannot drop privileges: ") + std::strerror(errno);
  return "";
}

// Whether the user that become_other_user() makes can reach `path`: every
// directory on the way must let others search it, which a build folder under
// a private home directory (0700) does not.
bool other_user_can_reach(const std::string& path) {
  if (geteuid() != 0) return true;
  const pid_t pid = fork();
  if (pid == 0) {
    const bool reached = become_other_user().empty() && access(path.c_str(), X_OK) == 0;
    std::_Exit(reached ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Checks a name built as <head><six unique characters><tail> and its file.
std::string check_temp_name(const char* name, const std::string& head, const std::string& tail) {
  if (name == nullptr) return "null name";
  std::string s = name;
  std::string why = "name " + s + ": ";
  if (s.size() != head.size() + 6 + tail.size()) return why + "wrong length";
  if (s.compare(0, head.size(), head) != 0) return why + "does not begin with " + head;
  if (s.compare(s.size() - tail.size(), tail.size(), tail) != 0)
    return why + "does not end with " + tail;
  std::string unique = s.substr(head.size(), 6);
  if (unique == "XXXXXX") return why + "template left in place";
  for (char c : unique) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return why + "odd character in " + unique;
  }
  struct stat st;
  if (stat(name, &st) != 0) return why + "no such file";
  if (!S_ISREG(st.st_mode)) return why + "not a regular file";
  if (st.st_size != 0) return why + "not empty";
  if ((st.st_mode & 07777) != 0600) return why + "mode is not 0600";
  return "";
}

class Tempfile : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace tov::test;
    // Open to everyone, so that a child that has left root can get in; the
    // sticky bit keeps each file there to its owner.
    ASSERT_EQ(chmod(root().c_str(), 0755), 0);
    // "open" and "group": others may write there and replace what they did
    // not make.
    const struct {
      const char* name;
      mode_t mode;
    } dirs[] = {{"a", 01777},      {"b", 01777}, {"c", 01777},     {"open", 0777},  {"group", 0775},
                {"private", 0700}, {"ro", 0555}, {"noexec", 0666}, {"noread", 0333}};
    for (const auto& d : dirs) {
      make_dirs(dir_ / d.name);
      ASSERT_EQ(chmod((dir_ / d.name).c_str(), d.mode), 0) << d.name;
    }
    write_file(dir_ / "file", "not a directory", 0777);
    // Directories of other users (made only where this test may give them
    // away): whoever owns a directory may rename or replace any file in it.
    if (geteuid() == 0) {
      for (const auto& [name, owner, mode] :
           {std::tuple{"nobodys-shared", 65534, 01777}, std::tuple{"nobodys", 65534, 0755},
            std::tuple{"daemons-shared", 1, 01777}, std::tuple{"nobodys-noread", 65534, 0300}}) {
        make_dirs(dir_ / name);
        ASSERT_EQ(chmod((dir_ / name).c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(chown((dir_ / name).c_str(), static_cast<uid_t>(owner), 0), 0);
      }
    }
  }

  const std::string& root() const { return dir_.path(); }

  scratch_dir dir_;
};

struct choose_case {
  const char* name;
  const char* tmpdir;  // null: unset
  const char* tmp;
  const char* temp;
  const char* chosen;
  bool other_user;          // run as uid 65534 (from root), where permission bits count
  bool needs_root = false;  // its directories belong to other users
};

const choose_case choose_cases[] = {
    {"TmpdirComesFirst", "@/a", "@/b", "@/c", "@/a/", false},
    {"TmpWhenTmpdirUnset", nullptr, "@/b", "@/c", "@/b/", false},
    {"TempLast", nullptr, nullptr, "@/c", "@/c/", false},
    {"RegularFilePassedOver", "@/file", "@/b", nullptr, "@/b/", false},
    {"MissingPathPassedOver", "@/missing", nullptr, "@/c", "@/c/", false},
    {"EmptyValuesPassedOver", "", "", "@/c", "@/c/", false},
    {"TrailingSlashGetsAnotherOne", "@/a/", nullptr, nullptr, "@/a//", false},
    {"NoWriteOrSearchPermissionPassedOver", "@/ro", "@/noexec", "@/b", "@/b/", true},
    {"NoReadPermissionPassedOver", "@/noread", nullptr, "@/c", "@/c/", true},
    {"WorldWritableWithoutStickyBitPassedOver", "@/open", "@/b", nullptr, "@/b/", false},
    {"GroupWritableWithoutStickyBitPassedOver", "@/group", nullptr, "@/c", "@/c/", false},
    {"PrivateDirectoryTaken", "@/private", "@/b", nullptr, "@/private/", false},
    {"FallsBackToTmp", nullptr, nullptr, nullptr, "/tmp/", false},
    // Owners: the caller or root only, also for a TMPDIR the caller gave.
    {"OtherUsersStickyDirectoryPassedOver", "@/nobodys-shared", "@/b", nullptr, "@/b/", false,
     true},
    {"OtherUsersPrivateDirectoryPassedOver", "@/nobodys", nullptr, "@/c", "@/c/", false, true},
    {"OwnDirectoryTakenAsAnotherUser", "@/nobodys-shared", "@/b", nullptr, "@/nobodys-shared/",
     true, true},
    {"ThirdUsersDirectoryPassedOverRootsTaken", "@/daemons-shared", "@/a", nullptr, "@/a/", true,
     true},
    // The caller's own directory, which it may write to and search but not
    // read.
    {"OwnUnreadableDirectoryPassedOver", "@/nobodys-noread", "@/nobodys-shared", nullptr,
     "@/nobodys-shared/", true, true},
};

void PrintTo(const choose_case& c, std::ostream* os) {
  *os << c.name;
}

class ChooseTmpdirDeathTest : public Tempfile, public ::testing::WithParamInterface<choose_case> {};

TEST_P(ChooseTmpdirDeathTest, TakesTheFirstUsableCandidate) {
  const choose_case& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "only root can give directories away";
  if (c.other_user && !other_user_can_reach(root()))
    GTEST_SKIP() << "another user cannot reach " << root() << " (a directory above it is private)";
  if (std::string(c.chosen) == "/tmp/" && !usable_dir("/tmp"))
    GTEST_SKIP() << "/tmp is not usable here";
  std::string expected = expand(c.chosen, root());
  EXPECT_IN_CHILD([&]() -> std::string {
    if (c.other_user) {
      std::string why = become_other_user();
      if (!why.empty()) return why;
    }
    set_or_unset("TMPDIR", c.tmpdir, root());
    set_or_unset("TMP", c.tmp, root());
    set_or_unset("TEMP", c.temp, root());
    const char* dir = tov::choose_tmpdir();
    if (dir == nullptr) return "null directory";
    if (expected != dir) return "chose " + std::string(dir) + ", expected " + expected;
    if (tov::choose_tmpdir() != dir) return "second call gave another string";
    return "";
  });
}

INSTANTIATE_TEST_SUITE_P(Candidates, ChooseTmpdirDeathTest, ::testing::ValuesIn(choose_cases),
                         [](const auto& instance) { return std::string(instance.param.name); });

using TempfileDeathTest = Tempfile;

TEST_F(TempfileDeathTest, FirstChoiceHoldsForTheWholeProcess) {
  std::string a = root() + "/a/", b = root() + "/b";
  EXPECT_IN_CHILD([&]() -> std::string {
    setenv("TMPDIR", a.c_str(), 1);
    const char* first = tov::choose_tmpdir();
    setenv("TMPDIR", b.c_str(), 1);
    unsetenv("TMP");
    const char* second = tov::choose_tmpdir();
    if (first != second || std::string(second) != a + "/") return "choice changed";
    char* name = tov::make_temp_file(nullptr);
    std::string why = check_temp_name(name, a + "/cc", "");
    std::free(name);
    return why;
  });
}

// Threads that make their first temporary file at the same time all see
// one fully built directory string (a ThreadSanitizer build checks the
// publication itself).
TEST_F(TempfileDeathTest, ThreadsAskingAtOnceSeeOneChoice) {
  std::string a = root() + "/a";
  EXPECT_IN_CHILD([&]() -> std::string {
    setenv("TMPDIR", a.c_str(), 1);
    constexpr std::size_t thread_count = 8;
    std::atomic<std::size_t> waiting{thread_count};
    std::vector<std::string> names(thread_count);
    std::vector<const char*> dirs(thread_count);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < thread_count; ++i) {
      threads.emplace_back([&, i] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        int fd = -1;
        char* name = tov::try_make_temp_file("th", nullptr, &fd);
        dirs[i] = tov::choose_tmpdir();
        if (name != nullptr) names[i] = name;
        std::free(name);
        if (fd >= 0) close(fd);
      });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < thread_count; ++i) {
      if (dirs[i] != dirs[0]) return "two different strings";
      std::string why = check_temp_name(names[i].c_str(), a + "/th", "");
      if (!why.empty()) return why;
    }
    return std::string(dirs[0]) == a + "/" ? "" : "chose " + std::string(dirs[0]);
  });
}

struct name_case {
  const char* what;
  bool with_prefix;  // make_temp_file_with_prefix rather than make_temp_file
  const char* prefix;
  const char* suffix;
  const char* head;  // after the chosen directory
  const char* tail;
};

const name_case name_cases[] = {
    {"suffix", false, nullptr, ".o", "cc", ".o"},
    {"null suffix", false, nullptr, nullptr, "cc", ""},
    {"empty suffix", false, nullptr, "", "cc", ""},
    {"prefix, null suffix", true, "tov", nullptr, "tov", ""},
    {"prefix and suffix", true, "tov-", ".s", "tov-", ".s"},
    {"null prefix", true, nullptr, ".c", "cc", ".c"},
    {"empty prefix and suffix", true, "", "", "", ""},
};

TEST_F(TempfileDeathTest, MakesUniqueEmptyPrivateFiles) {
  for (const char* tmpdir : {"/a", "/a/"}) {
    std::string dir = root() + tmpdir + "/";
    for (const auto& c : name_cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + dir);
      EXPECT_IN_CHILD([&]() -> std::string {
        setenv("TMPDIR", (root() + tmpdir).c_str(), 1);
        auto make = [&c] {
          return c.with_prefix ? tov::make_temp_file_with_prefix(c.prefix, c.suffix)
                               : tov::make_temp_file(c.suffix);
        };
        char* first = make();
        char* second = make();
        std::string why = check_temp_name(first, dir + c.head, c.tail);
        if (why.empty()) why = check_temp_name(second, dir + c.head, c.tail);
        if (why.empty() && std::strcmp(first, second) == 0) why = "the same name twice";
        std::free(first);
        std::free(second);
        return why;
      });
    }
  }
}

TEST_F(TempfileDeathTest, FailureToCreateEndsTheProcessWithAMessage) {
  std::string gone = root() + "/gone";
  tov::test::make_dirs(gone);
  // The directory passes when chosen and is gone when the file is made.
  EXPECT_EXIT(
      {
        setenv("TMPDIR", gone.c_str(), 1);
        tov::choose_tmpdir();
        if (rmdir(gone.c_str()) != 0) std::_Exit(0);
        tov::make_temp_file(".o");
        std::_Exit(0);
      },
      ended_unsuccessfully,
      "^Cannot create temporary file in " + regex_quote(gone) + "/: No such file or directory\n$");
}

// The fatal exit goes through exit: what the caller had buffered on its
// standard output is written before the process ends.
TEST_F(TempfileDeathTest, FailureFlushesTheCallersStreamsFirst) {
  std::string gone = root() + "/gone";
  std::string captured = root() + "/stdout";
  tov::test::make_dirs(gone);
  EXPECT_EXIT(
      {
        if (std::freopen(captured.c_str(), "w", stdout) == nullptr) std::_Exit(0);
        std::fputs("buffered before the failure", stdout);
        setenv("TMPDIR", gone.c_str(), 1);
        tov::choose_tmpdir();
        if (rmdir(gone.c_str()) != 0) std::_Exit(0);
        tov::make_temp_file(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "^Cannot create temporary file in ");
  std::FILE* f = std::fopen(captured.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char text[64] = {};
  ASSERT_NE(std::fgets(text, sizeof text, f), nullptr);
  std::fclose(f);
  EXPECT_STREQ(text, "buffered before the failure");
}

// The variant the pipeline uses reports instead of ending the process, and
// hands over a descriptor above the standard range.
TEST_F(TempfileDeathTest, TryVariantReportsAndHandsOverTheDescriptor) {
  std::string a = root() + "/a";
  std::string gone = root() + "/gone";
  tov::test::make_dirs(gone);
  // With 0, 1 and 2 open the descriptor is the one the creation made, so
  // close-on-exec must come from the creation itself.
  EXPECT_IN_CHILD([&]() -> std::string {
    setenv("TMPDIR", a.c_str(), 1);
    int fd = -7;
    char* name = tov::try_make_temp_file("o", nullptr, &fd);
    if (name == nullptr) return "no file";
    std::string why;
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) why += "try_make_temp_file: not close-on-exec";
    std::string made = a + "/cXXXXXX";
    int other = tov::create_temp_file(made.data(), 0);
    if (other < 3 || (fcntl(other, F_GETFD) & FD_CLOEXEC) == 0)
      why += " create_temp_file: not close-on-exec";
    std::free(name);
    return why;
  });
  EXPECT_IN_CHILD([&]() -> std::string {
    setenv("TMPDIR", a.c_str(), 1);
    close(0);
    close(2);
    int fd = -7;
    char* name = tov::try_make_temp_file("t", ".x", &fd);
    if (name == nullptr) return "no file";
    std::string why = check_temp_name(name, a + "/t", ".x");
    if (fd < 3) why += " descriptor " + std::to_string(fd);
    if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) why += " not close-on-exec";
    if (fcntl(0, F_GETFD) != -1 || fcntl(2, F_GETFD) != -1) why += " took a standard number";
    std::free(name);
    return why;
  });
  // Standard input closed and no number above 2 to move the file's
  // descriptor to: the creation fails, and the file it made is removed.
  const std::string b = root() + "/b";
  EXPECT_IN_CHILD([&]() -> std::string {
    setenv("TMPDIR", b.c_str(), 1);
    tov::choose_tmpdir();
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit";
    const struct rlimit three = {3, limit.rlim_max};
    close(0);
    if (setrlimit(RLIMIT_NOFILE, &three) != 0) return "setrlimit";
    errno = 0;
    int fd = -7;
    char* name = tov::try_make_temp_file("moved", nullptr, &fd);
    const int error = errno;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (name != nullptr) return std::string("made ") + name;
    if (error == 0) return "a failure without an error number";
    DIR* dir = opendir(b.c_str());
    if (dir == nullptr) return "cannot list " + b;
    std::string left;
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') left += std::string(entry->d_name) + " ";
    closedir(dir);
    return left.empty() ? "" : "left behind: " + left;
  });
  EXPECT_IN_CHILD([&]() -> std::string {
    setenv("TMPDIR", gone.c_str(), 1);
    tov::choose_tmpdir();
    if (rmdir(gone.c_str()) != 0) return "cannot remove " + gone;
    errno = 0;
    int fd = -7;
    char* name = tov::try_make_temp_file(nullptr, nullptr, &fd);
    if (name != nullptr) return "a name in a missing directory";
    return errno == ENOENT ? "" : std::string("errno ") + std::strerror(errno);
  });
}

// With 0, 1 and 2 open a new descriptor is never moved up, so only its
// creation can make it close-on-exec: each way of getting one must ask for
// that, or a child the caller starts next inherits the file.
TEST_F(TempfileDeathTest, DescriptorIsCloseOnExecWithTheStandardOnesOpen) {
  std::string a = root() + "/a";
  EXPECT_IN_CHILD([&]() -> std::string {
    for (int standard = 0; standard < 3; ++standard) {
      if (fcntl(standard, F_GETFD) == -1 && open("/dev/null", O_RDWR) != standard)
        return "cannot open descriptor " + std::to_string(standard);
    }
    setenv("TMPDIR", a.c_str(), 1);
    std::string why;
    int fd = -7;
    char* name = tov::try_make_temp_file("t", nullptr, &fd);
    if (name == nullptr) return "try_make_temp_file made no file";
    if (fd < 3 || (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
      why += "try_make_temp_file: descriptor " + std::to_string(fd) + " not close-on-exec; ";
    std::free(name);
    std::string name_template = a + "/cXXXXXX.s";
    fd = tov::create_temp_file(name_template.data(), 2);
    if (fd < 3 || (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
      why += "create_temp_file: descriptor " + std::to_string(fd) + " not close-on-exec";
    return why;
  });
}

// Hiding /tmp (and /var/tmp) behind read-only mounts needs a mount namespace
// of the child's own; where that is refused the cases are skipped.
bool hide_with_readonly_mount(const char* dir) {
  return mount("tmpfs", dir, "tmpfs", MS_RDONLY, "size=4k") == 0 && access(dir, W_OK) != 0;
}

bool enter_private_mounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool can_hide_system_tmp() {
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = usable_dir("/var/tmp") && enter_private_mounts() &&
              hide_with_readonly_mount("/tmp") && usable_dir("/var/tmp") &&
              hide_with_readonly_mount("/var/tmp");
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void unset_tmp_variables() {
  unsetenv("TMPDIR");
  unsetenv("TMP");
  unsetenv("TEMP");
}

TEST_F(TempfileDeathTest, FallsBackToVarTmpThenToTheCurrentDirectory) {
  if (!can_hide_system_tmp()) GTEST_SKIP() << "cannot hide /tmp in a mount namespace here";
  std::string cwd = root() + "/a";

  EXPECT_IN_CHILD([&]() -> std::string {
    unset_tmp_variables();
    if (!enter_private_mounts() || !hide_with_readonly_mount("/tmp")) return "cannot hide /tmp";
    const char* dir = tov::choose_tmpdir();
    return std::string(dir) == "/var/tmp/" ? "" : "chose " + std::string(dir);
  });

  // The working directory is taken by its absolute name: one that still
  // leads to it under the mounts.
  EXPECT_IN_CHILD([&]() -> std::string {
    unset_tmp_variables();
    // A fresh directory below the test's own (the build folder), made before
    // /tmp and /var/tmp are hidden.
    char made[] = "tov-cwd-XXXXXX";
    if (mkdtemp(made) == nullptr) return "cannot make a working directory";
    const std::string work = std::filesystem::canonical(made).string();
    std::string why;
    if (!enter_private_mounts() || !hide_with_readonly_mount("/tmp") ||
        !hide_with_readonly_mount("/var/tmp")) {
      why = "cannot hide /tmp and /var/tmp";
    } else if (chdir(work.c_str()) != 0) {
      why = "cannot enter " + work;
    } else if (const char* dir = tov::choose_tmpdir(); std::string(dir) != work + "/") {
      why = "chose " + std::string(dir);
    } else if (chdir("/") != 0) {
      why = "cannot leave " + work;
    } else {
      char* name = tov::make_temp_file(".o");
      why = check_temp_name(name, work + "/cc", ".o");
      if (name != nullptr) std::remove(name);
      std::free(name);
    }
    std::filesystem::remove_all(work);
    return why;
  });

  // Without a name for the working directory nothing is made there: a
  // relative name would stand for another file once the caller moved on.
  if (!tov::test::system_call_refusal_unavailable().empty()) return;
  EXPECT_IN_CHILD([&]() -> std::string {
    unset_tmp_variables();
    if (chdir(cwd.c_str()) != 0) return "cannot enter " + cwd;
    const std::vector<std::string> before = list_names(".");
    if (!enter_private_mounts() || !hide_with_readonly_mount("/tmp") ||
        !hide_with_readonly_mount("/var/tmp"))
      return "cannot hide /tmp and /var/tmp";
    std::string refused = tov::test::refuse_system_call(SYS_getcwd, EACCES);
    if (!refused.empty()) return refused;
    if (std::string(tov::choose_tmpdir()) != "./")
      return "chose " + std::string(tov::choose_tmpdir());
    int fd = -7;
    errno = 0;
    char* name = tov::try_make_temp_file(nullptr, nullptr, &fd);
    if (name != nullptr) return "made " + std::string(name);
    if (errno != EACCES) return std::string("errno ") + std::strerror(errno);
    if (list_names(".") != before) return "a file was made in the working directory";
    return "";
  });
}

TEST_F(TempfileDeathTest, UnnamedWorkingDirectoryAsLastResortEndsTheProcess) {
  if (!can_hide_system_tmp()) GTEST_SKIP() << "cannot hide /tmp in a mount namespace here";
  if (std::string why = tov::test::system_call_refusal_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  std::string cwd = root() + "/a";
  EXPECT_EXIT(
      {
        unset_tmp_variables();
        if (chdir(cwd.c_str()) != 0 || !enter_private_mounts() ||
            !hide_with_readonly_mount("/tmp") || !hide_with_readonly_mount("/var/tmp"))
          std::_Exit(2);
        if (!tov::test::refuse_system_call(SYS_getcwd, EACCES).empty()) std::_Exit(3);
        tov::make_temp_file(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "^Cannot create temporary file in \\./: Permission denied\n$");
}

TEST_F(TempfileDeathTest, CurrentDirectoryIsTakenUntested) {
  if (!can_hide_system_tmp()) GTEST_SKIP() << "cannot hide /tmp in a mount namespace here";
  EXPECT_EXIT(
      {
        unset_tmp_variables();
        if (!enter_private_mounts() || !hide_with_readonly_mount("/tmp") ||
            !hide_with_readonly_mount("/var/tmp") || chdir("/tmp") != 0)
          std::_Exit(0);
        tov::make_temp_file(nullptr);
        std::_Exit(0);
      },
      ended_unsuccessfully, "^Cannot create temporary file in /tmp/: Read-only file system\n$");
}

// A relative candidate is made absolute when it is chosen, from the
// working directory of that moment: names made in it later stand for the
// same files wherever the process has gone since. When the working
// directory has no name (removed, or getcwd refused), a relative candidate
// is passed over.
struct relative_case {
  const char* name;
  const char* cwd;  // "@": the fixture's root
  const char* tmpdir;
  const char* tmp;
  const char* chosen;
  bool remove_cwd = false;     // the working directory is removed before the choice
  bool refuse_getcwd = false;  // getcwd fails with EACCES
};

const relative_case relative_cases[] = {
    {"RelativeTmpdir", "@", "a", "@/b", "@/a/"},
    {"RelativeTmpWithDots", "@/c", nullptr, "./../b/", "@/c/./../b//"},
    {"DotIsTheWorkingDirectory", "@/a", ".", nullptr, "@/a/./"},
    {"RemovedWorkingDirectoryPassedOver", "@/gone", ".", "@/b", "@/b/", true},
    {"UnnamedWorkingDirectoryPassedOver", "@", "a", "@/b", "@/b/", false, true},
    {"AbsoluteTakenWithoutTheWorkingDirectory", "@", "@/a", nullptr, "@/a/", false, true},
};

TEST_F(TempfileDeathTest, RelativeCandidatesAreMadeAbsoluteWhenChosen) {
  const bool can_refuse = tov::test::system_call_refusal_unavailable().empty();
  for (const relative_case& c : relative_cases) {
    SCOPED_TRACE(c.name);
    if (c.refuse_getcwd && !can_refuse) continue;
    const std::string cwd = expand(c.cwd, root());
    const std::string expected = expand(c.chosen, root());
    if (c.remove_cwd) tov::test::make_dirs(cwd);
    EXPECT_IN_CHILD([&]() -> std::string {
      if (chdir(cwd.c_str()) != 0) return "cannot enter " + cwd;
      if (c.remove_cwd && rmdir(cwd.c_str()) != 0) return "cannot remove " + cwd;
      if (c.refuse_getcwd) {
        std::string why = tov::test::refuse_system_call(SYS_getcwd, EACCES);
        if (!why.empty()) return why;
      }
      set_or_unset("TMPDIR", c.tmpdir, root());
      set_or_unset("TMP", c.tmp, root());
      unsetenv("TEMP");
      const char* dir = tov::choose_tmpdir();
      if (expected != dir) return "chose " + std::string(dir) + ", expected " + expected;
      // Made after a change of directory, the file is still in the chosen one.
      if (chdir("/") != 0) return "cannot leave " + cwd;
      char* name = tov::make_temp_file(".t");
      std::string why = check_temp_name(name, expected + "cc", ".t");
      if (why.empty() && unlink(name) != 0) why = "cannot remove " + std::string(name);
      std::free(name);
      return why;
    });
  }
}

}  // namespace
