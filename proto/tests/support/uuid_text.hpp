#pragma once

// Test helpers: whether a text is a version-4 UUID in one of the system's forms (lower-case
// hexadecimal with hyphens, 36 characters, or the same 32 digits without them; version digit 4,
// RFC 4122 variant).

#include <cstddef>
#include <string_view>

namespace agent_proto::test_support {

inline bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen ? c != '-' : !hex) return false;
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

inline bool is_uuid_v4_hex_text(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[12] == '4' && std::string_view("89ab").find(text[16]) != std::string_view::npos;
}

}  // namespace agent_proto::test_support
