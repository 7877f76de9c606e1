// Runs "printf" into "tr" as a two-stage pipeline and prints what comes out;
// finds "tr" with the installed file search first.
#include <tov/pex/pex.h>
#include <tov/search/prefix_list.h>

#include <cstdio>
#include <cstring>

// Builds the pipeline stage by stage, takes one line of output and then both statuses, and tells
// by its own exit status how far it got: 2 when tr is not found, 1 when a stage, the line or the
// statuses fail, 0 after everything is printed.
int main() {
  tov::path_prefix path{};
  tov::prefix_from_env("PATH", &path);
  char* tr = tov::find_a_file(&path, "tr", 1 /* X_OK */);
  if (tr == nullptr) {
    std::fputs("consumer: no tr on PATH\n", stderr);
    return 2;
  }
  tov::pex_pipeline* p = tov::pex_init(tov::PEX_PREFER_PIPES, "consumer", nullptr);
  char* first[] = {const_cast<char*>("printf"), const_cast<char*>("two stages\n"), nullptr};
  char* second[] = {tr, const_cast<char*>("a-z"), const_cast<char*>("A-Z"), nullptr};
  int err = 0;
  const char* msg = tov::pex_run(p, tov::PEX_PATH_SEARCH, "printf", first, nullptr, nullptr, &err);
  // No search flag here, since tr already holds what find_a_file found; a message from the first
  // stage skips this one.
  if (msg == nullptr) msg = tov::pex_run(p, 0, tr, second, nullptr, nullptr, &err);
  if (msg != nullptr) {
    std::fprintf(stderr, "consumer: %s: %s\n", msg, std::strerror(err));
    return 1;
  }
  std::FILE* out = tov::pex_read_output(p, 0);
  char line[256] = {0};
  if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr) return 1;
  int statuses[2] = {-1, -1};
  if (!tov::pex_get_status(p, 2, statuses)) return 1;
  std::printf("%s", line);
  std::printf("statuses %d %d\n", statuses[0], statuses[1]);
  tov::pex_free(p);
  return 0;
}
