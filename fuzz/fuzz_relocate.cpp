// Relocation of configured directories, its splitting of paths into
// components, and the basename helpers.
//
// Input: pieces separated by NUL bytes:
//   0  program path, 1  bin_dir, 2  configured_dir (null when absent)
//   3  the value of PATH for this run (the scratch tree's bin/ when absent)
// Every '%' stands for the scratch tree's root, so that bare program names
// can be found on PATH and links can be resolved.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "search/relocate.h"
#include "search/relocate_internal.h"

namespace {

using strings = std::vector<std::string>;

// Components as the relocation sees them: text up to and including each run
// of "/", then whatever follows the last run.
strings components(std::string_view path) {
  strings out;
  std::size_t mark = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      while (i < path.size() && path[i] == '/') ++i;
      out.emplace_back(path.substr(mark, i - mark));
      mark = i;
    } else {
      ++i;
    }
  }
  if (mark < path.size()) out.emplace_back(path.substr(mark));
  return out;
}

void check_split(const std::string& path) {
  int count = -1;
  char** parts = tov::split_directories(path.c_str(), &count);
  if (path.empty()) {
    FUZZ_CHECK(parts == nullptr && count == -1);
    return;
  }
  FUZZ_CHECK(parts != nullptr);
  std::string joined;
  int n = 0;
  for (; parts[n] != nullptr; ++n) {
    std::string_view c = parts[n];
    FUZZ_CHECK(!c.empty());
    // One component is one name and the whole separator run after it: no
    // "/" is followed by anything but "/", and only the first may start
    // with one (the root of an absolute path).
    std::size_t slash = c.find('/');
    FUZZ_CHECK(slash == std::string_view::npos ||
               c.find_first_not_of('/', slash) == std::string_view::npos);
    FUZZ_CHECK(n == 0 || c[0] != '/');
    joined += c;
  }
  FUZZ_CHECK(n == count);
  FUZZ_CHECK(joined == path);
  for (int i = 0; i + 1 < n; ++i) FUZZ_CHECK(std::string_view(parts[i]).back() == '/');
  FUZZ_CHECK(strings(parts, parts + n) == components(path));
  for (int i = 0; i < n; ++i) std::free(parts[i]);
  std::free(parts);
}

void check_basenames(const std::string& path) {
  const char* p = path.c_str();
  const char* slash = std::strrchr(p, '/');
  const char* base = slash != nullptr ? slash + 1 : p;
  FUZZ_CHECK(tov::lbasename(p) == base);
  FUZZ_CHECK(tov::unix_lbasename(p) == base);

  const char* dos = p;
  if (((dos[0] >= 'A' && dos[0] <= 'Z') || (dos[0] >= 'a' && dos[0] <= 'z')) && dos[1] == ':')
    dos += 2;
  for (const char* q = dos; *q != '\0'; ++q)
    if (*q == '/' || *q == '\\') dos = q + 1;
  FUZZ_CHECK(tov::dos_lbasename(p) == dos);
}

bool runnable(const std::string& candidate) {
  struct stat st;
  return access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

// The program as the relocation finds it: a bare name is looked up on PATH
// and used unchanged when no entry holds it.
std::string found_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (program.find('/') != std::string::npos || path == nullptr) return program;
  std::string_view rest = path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string entry(rest.substr(0, colon));
    std::string candidate = entry.empty()         ? "./" + program
                            : entry.back() == '/' ? entry + program
                                                  : entry + "/" + program;
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) return program;
    rest.remove_prefix(colon + 1);
  }
}

std::string canonical(const std::string& path) {
  char buf[4096];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

std::string join(const strings& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += parts[i];
  return out;
}

// What relocation must give for the program found at `program`: null when no
// relocation applies, else the program's directory, one "../" for each step
// from bin_dir up to what it shares with configured_dir, then the rest of
// configured_dir.
std::optional<std::string> expected_relocation(const std::string& program,
                                               const std::string& bin_dir,
                                               const std::string& configured) {
  if (program.empty() || bin_dir.empty()) return std::nullopt;
  strings prog = components(program);
  prog.pop_back();
  strings bin = components(bin_dir);
  if (prog == bin || configured.empty()) return std::nullopt;
  strings conf = components(configured);
  std::size_t common = 0;
  while (common < bin.size() && common < conf.size() && bin[common] == conf[common]) ++common;
  if (common == 0) return std::nullopt;
  std::string out = join(prog, 0, prog.size());
  for (std::size_t i = common; i < bin.size(); ++i) out += "../";
  return out + join(conf, common, conf.size());
}

void check_relocation(const std::optional<std::string>& want, char* got) {
  FUZZ_CHECK(want.has_value() == (got != nullptr));
  if (got != nullptr) FUZZ_CHECK(*want == got);
  std::free(got);
}

// PATH is replaced in place through putenv, so that changing it on every run
// neither copies nor leaks.
void set_path(const std::string& value) {
  static char* current = nullptr;
  std::string entry = "PATH=" + value;
  char* next = static_cast<char*>(std::malloc(entry.size() + 1));
  std::memcpy(next, entry.c_str(), entry.size() + 1);
  putenv(next);
  std::free(current);
  current = next;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tov_fuzz::scratch_tree& tree = tov_fuzz::scratch_tree::get();
  strings pieces = tov_fuzz::split_at_nul(data, size);

  for (std::size_t i = 0; i < pieces.size() && i < 3; ++i) {
    check_split(pieces[i]);
    check_basenames(pieces[i]);
  }

  set_path(pieces.size() > 3 ? tree.expand(pieces[3]) : tree.root() + "/bin");

  std::optional<std::string> args[3];
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) args[i] = tree.expand(pieces[i]);
  auto c_str = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };

  if (!args[0] || !args[1] || !args[2]) {
    for (int resolve = 0; resolve < 2; ++resolve)
      FUZZ_CHECK(tov::make_relative_prefix_1(c_str(args[0]), c_str(args[1]), c_str(args[2]),
                                             resolve) == nullptr);
    return 0;
  }

  char* canon = tov::lrealpath(args[0]->c_str());
  FUZZ_CHECK(canon != nullptr && canonical(*args[0]) == canon);
  std::free(canon);

  const std::string program = found_program(*args[0]);
  check_relocation(
      expected_relocation(program, *args[1], *args[2]),
      tov::make_relative_prefix_1(args[0]->c_str(), args[1]->c_str(), args[2]->c_str(), 0));
  check_relocation(
      expected_relocation(canonical(program), *args[1], *args[2]),
      tov::make_relative_prefix_1(args[0]->c_str(), args[1]->c_str(), args[2]->c_str(), 1));
  return 0;
}
