#include "lib/padded_column.hpp"

#include <algorithm>

namespace agent_cli {

std::size_t character_count(std::string_view text) noexcept {
  // A byte counts unless its top two bits are 10, which marks a UTF-8 continuation byte; "é" as C3
  // A9 counts as one.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t used = character_count(text);
  // A text at or past `width` gets no blanks; width 5 with "abc" adds two.
  if (used < width) out.append(width - used, ' ');
}

}  // namespace agent_cli
