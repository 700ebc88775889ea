/*
 * Classifies code points and trims white space from UTF-8 text. is_white_space tests a fixed list
 * of code points. is_printable judges a code point by its ICU general category. trim_white_space
 * decodes characters inward from both ends with ICU's UTF-8 macros, using is_white_space on each,
 * and stops at the first character that is not white space or is ill-formed.
 */
#include "agent_proto/text/char_class.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace agent_proto::text {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

// The ASCII space is accepted before the category test, because its category, space separator, is
// rejected below.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string_view trim_white_space(std::string_view text) {
  // A code point takes at most four bytes, so each step decodes within a window of four bytes
  // and texts of any length are walked with size_t offsets.
  constexpr std::size_t kMaxSequence = 4;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const auto window = static_cast<std::int32_t>(std::min(end - begin, kMaxSequence));
    std::int32_t length = 0;
    UChar32 c = 0;
    // U8_NEXT moves length past one sequence and sets c negative for ill-formed bytes, so trimming
    // stops there and keeps those bytes.
    U8_NEXT(bytes + begin, length, window, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin += static_cast<std::size_t>(length);
  }
  while (end > begin) {
    const auto window = static_cast<std::int32_t>(std::min(end - begin, kMaxSequence));
    std::int32_t offset = window;
    UChar32 c = 0;
    // U8_PREV steps offset back from the window's end to the start of the last character, so
    // window - offset is its byte length. Example: a trailing U+3000 (three bytes) with a window
    // of 4 leaves offset at 1, and 3 bytes are cut.
    U8_PREV(bytes + (end - static_cast<std::size_t>(window)), 0, offset, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end -= static_cast<std::size_t>(window - offset);
  }
  return text.substr(begin, end - begin);
}

}  // namespace agent_proto::text
