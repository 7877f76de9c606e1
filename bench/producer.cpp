// Pipeline benchmark helper: writes argv[1] bytes to standard output in 64 KiB
// writes, then exits 0 (1 when a write fails).
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  unsigned long long left = std::strtoull(argv[1], nullptr, 10);
  static char block[65536];
  std::memset(block, 'x', sizeof block);
  while (left > 0) {
    std::size_t chunk = left < sizeof block ? static_cast<std::size_t>(left) : sizeof block;
    ssize_t written = write(1, block, chunk);
    if (written <= 0) return 1;
    left -= static_cast<unsigned long long>(written);
  }
  return 0;
}
