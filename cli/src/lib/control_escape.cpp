#include "agent_cli/control_escape.hpp"

#include <array>

#include "agent_proto/text/utf8.hpp"

namespace agent_cli {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_escape(std::string& out, char32_t code_point) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const std::array<char, 6> escape{'\\',
                                   'u',
                                   kHex[(code_point >> 12) & 0xF],
                                   kHex[(code_point >> 8) & 0xF],
                                   kHex[(code_point >> 4) & 0xF],
                                   kHex[code_point & 0xF]};
  out.append(escape.data(), escape.size());
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view text, LineFeeds line_feeds) {
  namespace text_utf8 = agent_proto::text;
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = text_utf8::utf8_sequence_length(text, i);
    if (length == 0) {
      out.append(kReplacement);
      // The whole ill-formed stretch, as measured by the UTF-8 helper, is skipped, so a single
      // replacement character stands for all of it.
      i += text_utf8::ill_formed_length(text, i);
      continue;
    }
    const char32_t code_point = text_utf8::decode_utf8(text, i, length);
    if (is_control_character(code_point) && !(code_point == U'\n' && line_feeds == LineFeeds::kept)) {
      append_escape(out, code_point);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
}

void append_escaped_line(std::string& out, std::string_view text) {
  append_escaped_controls(out, text);
  // The line end is added after escaping, so it is never escaped itself.
  out.push_back('\n');
}

std::string escape_controls(std::string_view text, LineFeeds line_feeds) {
  std::string out;
  append_escaped_controls(out, text, line_feeds);
  return out;
}

}  // namespace agent_cli
