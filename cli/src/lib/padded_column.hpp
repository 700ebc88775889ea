#pragma once

// Columns of the commands' text tables: a value left-aligned in a column of a given width,
// counted in characters (code points of UTF-8 text), so a name with accents lines up with a
// plain one. Padding only fills: a longer value is written whole and pushes the rest of its
// line to the right.

#include <cstddef>
#include <string>
#include <string_view>

namespace agent_cli {

// The number of characters of `text`: the bytes that do not continue a UTF-8 sequence. Pure.
[[nodiscard]] std::size_t character_count(std::string_view text) noexcept;

// Appends `text` to `out`, then blanks until the characters appended number `width`.
void append_padded(std::string& out, std::string_view text, std::size_t width);

}  // namespace agent_cli
