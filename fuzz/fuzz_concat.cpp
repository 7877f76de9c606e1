// String building over null-ended lists: every builder must give the plain
// join of its list, and reconcat must copy before it frees its old string.
//
// Input: byte 0 is a mask of the list places (bit i for place i) that pass
// reconcat's old string itself; bit 0 of byte 1 makes the old string null
// when no place uses it. The rest, cut at NUL bytes, is the old string's
// text followed by up to 8 list strings; further pieces are ignored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "support/concat.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define TOV_FUZZ_HAVE_ALLOCATED_SIZE 1
#endif
#endif

namespace {

constexpr std::size_t max_pieces = 8;

// The variadic builders take their list in the call itself, so each length
// gets its own call: `build` receives the first N strings of `p` and a literal
// null; an empty list is a lone null (twice, so that the first argument and
// the sentinel are both there).
template <typename F, std::size_t... J>
auto call_with(F build, const char* const* p, std::index_sequence<J...>) {
  if constexpr (sizeof...(J) == 0)
    return build(nullptr, nullptr);
  else
    return build(p[J]..., nullptr);
}

// call_with for a list of n strings (n at most max_pieces): each length from
// 0 to max_pieces is instantiated once, and the one equal to n is called.
template <typename F, std::size_t... N>
auto spread_over(std::size_t n, const char* const* p, F build, std::index_sequence<N...>) {
  decltype(call_with(build, p, std::index_sequence<>{})) result{};
  ((n == N ? (void)(result = call_with(build, p, std::make_index_sequence<N>{})) : void()), ...);
  return result;
}
template <typename F>
auto spread(std::size_t n, const char* const* p, F build) {
  return spread_over(n, p, build, std::make_index_sequence<max_pieces + 1>{});
}

// A builder's block is exactly the joined length plus the terminator.
void check_block(const char* block, const std::string& want) {
  FUZZ_CHECK(want == block);
#ifdef TOV_FUZZ_HAVE_ALLOCATED_SIZE
  FUZZ_CHECK(__sanitizer_get_ownership(block) &&
             __sanitizer_get_allocated_size(block) == want.size() + 1);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned old_places = data[0];
  const bool null_old = (data[1] & 1) != 0;
  std::vector<std::string> pieces = tov_fuzz::split_at_nul(data + 2, size - 2);
  const std::string old_text = pieces[0];
  pieces.erase(pieces.begin());
  if (pieces.size() > max_pieces) pieces.resize(max_pieces);
  const std::size_t n = pieces.size();

  const char* list[max_pieces + 1] = {};
  std::string want;
  for (std::size_t i = 0; i < n; ++i) {
    list[i] = pieces[i].c_str();
    want += pieces[i];
  }
  FUZZ_CHECK(spread(n, list, [](auto... a) { return tov::concat_length(a...); }) == want.size());

  char* joined = spread(n, list, [](auto... a) { return tov::concat(a...); });
  check_block(joined, want);
  std::free(joined);

  // Copies go into blocks of exactly the size the caller is told to give.
  char* dst = static_cast<char*>(std::malloc(want.size() + 1));
  std::memset(dst, 'x', want.size() + 1);
  FUZZ_CHECK(spread(n, list, [dst](auto... a) { return tov::concat_copy(dst, a...); }) == dst);
  FUZZ_CHECK(want == dst);

  std::memset(dst, 'x', want.size() + 1);
  tov::concat_shared_buffer = dst;
  FUZZ_CHECK(spread(n, list, [](auto... a) { return tov::concat_copy2(a...); }) == dst);
  FUZZ_CHECK(want == dst);
  tov::concat_shared_buffer = nullptr;
  std::free(dst);

  // reconcat: the old string may stand anywhere in the list, several times;
  // its text must still be read after the join has begun.
  char* old = nullptr;
  std::string re_want;
  bool old_used = false;
  for (std::size_t i = 0; i < n; ++i) old_used |= ((old_places >> i) & 1) != 0;
  if (old_used || !null_old) {
    old = static_cast<char*>(std::malloc(old_text.size() + 1));
    std::memcpy(old, old_text.c_str(), old_text.size() + 1);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if ((old_places >> i) & 1) {
      list[i] = old;
      re_want += old_text;
    } else {
      re_want += pieces[i];
    }
  }
  char* renewed = spread(n, list, [old](auto... a) { return tov::reconcat(old, a...); });
  check_block(renewed, re_want);
  std::free(renewed);
  return 0;
}
