/*
 * Converts between byte offsets and 1-based lines and character columns of a document. None of
 * these helpers copies text: each returned view points into the caller's string.
 */
#include "config/document_text.hpp"

#include <algorithm>

#include "agent_proto/text/utf8.hpp"

namespace agent_runtime::config {

std::string_view document_line(std::string_view document, std::size_t number) {
  std::size_t start = 0;
  // Skips number - 1 line breaks, so 0 and 1 both give the first line. For "a\r\nb", number 1
  // gives "a" and number 2 gives "b".
  for (std::size_t i = 1; i < number; ++i) {
    const std::size_t line_break = document.find('\n', start);
    if (line_break == std::string_view::npos) return {};
    start = line_break + 1;
  }
  const std::size_t end = document.find('\n', start);
  std::string_view line = document.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
  }));
}

std::size_t byte_offset_of_column(std::string_view line, std::size_t column) {
  std::size_t offset = 0;
  for (std::size_t c = 1; c < column && offset < line.size(); ++c) {
    // Steps one UTF-8 sequence per column, and at least one byte, so a byte whose sequence length
    // reads as 0 still advances. In "aé b", column 3 is at byte 3.
    offset += std::max<std::size_t>(1, agent_proto::text::utf8_sequence_length(line, offset));
  }
  return std::min(offset, line.size());
}

std::size_t column_of_byte(std::string_view line, std::size_t offset) {
  // Counts the characters before the offset: in "aé b", byte 3 gives column 3, and an offset past
  // the end counts the whole line.
  return 1 + character_count(line.substr(0, std::min(offset, line.size())));
}

}  // namespace agent_runtime::config
