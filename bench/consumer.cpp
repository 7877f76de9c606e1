// Pipeline benchmark helper: reads standard input to its end in 64 KiB reads
// and exits 0 when it saw exactly argv[1] bytes, 1 otherwise.
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  unsigned long long expected = std::strtoull(argv[1], nullptr, 10);
  unsigned long long seen = 0;
  static char block[65536];
  for (;;) {
    ssize_t got = read(0, block, sizeof block);
    if (got < 0) return 1;
    if (got == 0) break;
    seen += static_cast<unsigned long long>(got);
  }
  return seen == expected ? 0 : 1;
}
