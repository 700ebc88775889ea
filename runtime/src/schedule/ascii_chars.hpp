#pragma once

// The ASCII character classes of schedule expressions: digits, and white space (space, tab, line
// feed, vertical tab, form feed and carriage return).

#include <string_view>

namespace agent_runtime::schedule {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::string_view trim_ascii_space_front(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return text;
}

constexpr std::string_view trim_ascii_space(std::string_view text) {
  text = trim_ascii_space_front(text);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace agent_runtime::schedule
