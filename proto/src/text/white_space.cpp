/*
 * Finds Unicode white space in UTF-8 and trims it from either end one character at a time. Each
 * step decodes only the first or the last character, and trimming stops at a character that is not
 * white space or is ill-formed.
 */
#include "agent_proto/text/white_space.hpp"

#include "agent_proto/text/utf8.hpp"

namespace agent_proto::text {

bool is_white_space(char32_t c) noexcept {
  // In ASCII, white space is tab through carriage return, plus the space.
  if (c <= 0x7F) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range U+2000 to U+200A covers the remaining white-space code points.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t leading_white_space_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const std::size_t length = utf8_sequence_length(text, 0);
  return length != 0 && is_white_space(decode_utf8(text, 0, length)) ? length : 0;
}

std::size_t trailing_white_space_length(std::string_view text) noexcept {
  // White-space characters take one to three bytes; the last character is one of those lengths
  // only when a well-formed sequence of exactly that length ends the text.
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::size_t start = text.size() - length;
    if (utf8_sequence_length(text, start) == length) {
      return is_white_space(decode_utf8(text, start, length)) ? length : 0;
    }
  }
  return 0;
}

std::string_view trim_white_space_start(std::string_view text) noexcept {
  while (const std::size_t n = leading_white_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  while (const std::size_t n = trailing_white_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace agent_proto::text
