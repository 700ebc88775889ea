#pragma once

// Lines and character columns of a configuration document: the TOML parser counts columns in
// characters (UTF-8 sequences) from 1, while texts are handled by byte offsets.

#include <cstddef>
#include <string_view>

namespace agent_runtime::config {

// Line `number` (1-based) of `document`, without its line break (and a carriage return before
// it); empty past the last line.
std::string_view document_line(std::string_view document, std::size_t number);

// The number of characters in `text`: the bytes that do not continue a UTF-8 sequence.
std::size_t character_count(std::string_view text);

// The byte offset of 1-based character column `column` in `line` (the line's size past its end).
std::size_t byte_offset_of_column(std::string_view line, std::size_t column);

// The 1-based character column of byte offset `offset` in `line`.
std::size_t column_of_byte(std::string_view line, std::size_t offset);

}  // namespace agent_runtime::config
