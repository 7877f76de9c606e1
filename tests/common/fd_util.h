// Descriptors in the tests: what this process holds, what a program started
// now would inherit, the listings the helper child writes, plain pipes, and
// descriptors and streams read to their end.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace tov::test {

// The descriptors open in this process (the listing's own one left out).
std::set<int> open_fds();
int count_open_fds();
// The descriptors that a program started now would inherit.
std::set<int> inheritable_fds();
bool fd_is_open(int fd);

// A listing of descriptor numbers, one a line, as the helper child's `fds`
// and `fds-to` write it. Read through a close-on-exec descriptor, so that a
// child started meanwhile by another thread cannot inherit it; {-1} when the
// file is missing.
std::set<int> parse_fd_listing(const std::string& text);
std::set<int> read_fd_listing(const std::string& path);
// "{ 0 1 2 }", for messages.
std::string describe_fds(const std::set<int>& fds);

// A plain pipe.
struct pipe_ends {
  int read = -1;
  int write = -1;
};
pipe_ends make_pipe();

// Everything until end of file; the descriptor is closed.
std::string drain_fd(int fd);
// Everything until end of file; the stream stays open.
std::string drain_stream(std::FILE* stream);

}  // namespace tov::test
