#include "agent_proto/text/trim.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace agent_proto::text {
namespace {

// A UTF-8 character is at most four bytes; decoding through a window of that size keeps ICU's
// 32-bit indexes small whatever the length of the text.
constexpr std::size_t kMaxCharBytes = 4;

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The length of the white-space character that starts at `pos`, or 0 when none does.
std::size_t space_at(const std::uint8_t* bytes, std::size_t pos, std::size_t end) {
  const auto window = static_cast<std::int32_t>(std::min(end - pos, kMaxCharBytes));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes + pos, i, window, c);
  return is_space(c) ? static_cast<std::size_t>(i) : 0;
}

// The length of the white-space character that ends at `pos`, or 0 when none does.
std::size_t space_before(const std::uint8_t* bytes, std::size_t begin, std::size_t pos) {
  const std::size_t start = pos - std::min(pos - begin, kMaxCharBytes);
  auto i = static_cast<std::int32_t>(pos - start);
  UChar32 c = 0;
  U8_PREV(bytes + start, 0, i, c);
  return is_space(c) ? pos - start - static_cast<std::size_t>(i) : 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  std::size_t begin = 0;
  std::size_t end = utf8.size();
  while (begin < end) {
    const std::size_t n = space_at(bytes, begin, end);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = space_before(bytes, begin, end);
    if (n == 0) break;
    end -= n;
  }
  return utf8.substr(begin, end - begin);
}

}  // namespace agent_proto::text
