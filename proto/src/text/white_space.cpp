#include "agent_proto/text/white_space.hpp"

#include <cstdint>

namespace agent_proto::text {
namespace {

// Decodes the UTF-8 sequence of exactly `length` bytes at the start of `bytes`, or returns
// U+FFFF (never white space) when the bytes are not that sequence. Only two- and three-byte
// sequences can hold a white-space character beyond ASCII.
char32_t decode_sequence(std::string_view bytes, std::size_t length) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  constexpr char32_t kNone = 0xFFFF;
  if (bytes.size() < length) return kNone;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kNone;
  }
  // An overlong form (a character written with more bytes than it needs) is malformed, not
  // the character it would spell.
  if (length == 2 && (byte(0) & 0xE0) == 0xC0) {
    const char32_t c = (char32_t{byte(0) & 0x1Fu} << 6) | (byte(1) & 0x3Fu);
    return c >= 0x80 ? c : kNone;
  }
  if (length == 3 && (byte(0) & 0xF0) == 0xE0) {
    const char32_t c = (char32_t{byte(0) & 0x0Fu} << 12) | (char32_t{byte(1) & 0x3Fu} << 6) | (byte(2) & 0x3Fu);
    return c >= 0x800 ? c : kNone;
  }
  return kNone;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t leading_white_space_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto first = static_cast<std::uint8_t>(text.front());
  if (first <= 0x7F) return is_white_space(first) ? 1 : 0;
  for (std::size_t length : {2u, 3u}) {
    if (is_white_space(decode_sequence(text, length))) return length;
  }
  return 0;
}

std::size_t trailing_white_space_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto last = static_cast<std::uint8_t>(text.back());
  if (last <= 0x7F) return is_white_space(last) ? 1 : 0;
  for (std::size_t length : {2u, 3u}) {
    if (text.size() >= length && is_white_space(decode_sequence(text.substr(text.size() - length), length))) {
      return length;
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
