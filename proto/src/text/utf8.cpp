/*
 * Encodes, measures, decodes and repairs UTF-8. utf8_sequence_length checks one sequence against
 * the well-formed byte ranges, rejecting overlong forms, surrogates and values above U+10FFFF, and
 * returns its length or 0. decode_utf8 relies on a length it returned. is_valid_utf8 and
 * to_utf8_lossy walk text with it, and to_utf8_lossy replaces each ill-formed run measured by
 * ill_formed_length with one U+FFFD.
 */
#include "agent_proto/text/utf8.hpp"

namespace agent_proto::text {

// The number of bytes is chosen from the value's magnitude alone, so the caller passes a scalar
// value. Example: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t index) noexcept {
  // index must lie inside text, because this byte is read without a bounds check.
  const auto b0 = static_cast<unsigned char>(text[index]);
  if (b0 < 0x80) return 1;
  const std::size_t left = text.size() - index;
  auto cont = [&](std::size_t k) {
    return k < left && (static_cast<unsigned char>(text[index + k]) & 0xC0) == 0x80;
  };
  // 0xC0 and 0xC1 are left out because they only begin overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(text[index + 1]);
    // After 0xE0, a second byte below 0xA0 would be overlong. After 0xED, one at 0xA0 or above
    // would encode a surrogate.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 >= 0xA0) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(text[index + 1]);
    // After 0xF0, a second byte below 0x90 is overlong. After 0xF4, one at 0x90 or above passes
    // U+10FFFF.
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

char32_t decode_utf8(std::string_view text, std::size_t index, std::size_t length) noexcept {
  // length is expected to come from utf8_sequence_length. Any value other than 1 to 3 is decoded
  // as four bytes.
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[index + k])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::size_t ill_formed_length(std::string_view text, std::size_t index) noexcept {
  // The bytes that begin a well-formed sequence without completing one; a byte that cannot begin
  // one stands alone.
  const auto b0 = static_cast<unsigned char>(text[index]);
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  // Counts followers until the first one out of range or the end of the text. The first follower
  // must fit the lead byte's narrowed range. Example: E0 80 gives 1, because 0x80 is below 0xA0,
  // so E0 and 80 each become a U+FFFD.
  for (std::size_t k = 1; k <= need && index + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[index + k]);
    const bool in_range = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    if (!in_range) break;
    ++taken;
  }
  return taken;
}

std::string to_utf8_lossy(std::string_view bytes) {
  // Valid input is returned as a plain copy without rebuilding.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    // Each ill-formed run, of one to three bytes, becomes the three-byte U+FFFD.
    append_utf8(out, U'\uFFFD');
    i += ill_formed_length(bytes, i);
  }
  return out;
}

}  // namespace agent_proto::text
