#include "config/toml_document.hpp"

#include <optional>
#include <string>

#include "agent_proto/text/utf8.hpp"
#include "config/document_text.hpp"

namespace agent_runtime::config {
namespace {

// One key of a dotted key, decoded, with its place on the line (byte offsets).
struct KeyOnLine {
  std::string key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text of a quoted key (without its quotes): literal keys as written, basic keys with their
// escapes decoded. Nothing when an escape is not one TOML has.
std::optional<std::string> decode_key(std::string_view inner, char quote) {
  if (quote == '\'') return std::string(inner);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      out.push_back(inner[i]);
      continue;
    }
    if (++i == inner.size()) return std::nullopt;
    switch (inner[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'u':
      case 'U': {
        const std::size_t digits = inner[i] == 'u' ? 4 : 8;
        if (inner.size() - (i + 1) < digits) return std::nullopt;
        const std::string hex(inner.substr(i + 1, digits));
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
          return std::nullopt;
        }
        agent_proto::text::append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
        i += digits;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The last key of the dotted key that ends just before `end` on `line` (a key/value pair's key).
std::optional<KeyOnLine> key_ending_at(std::string_view line, std::size_t end) {
  if (end == 0) return std::nullopt;
  const char last = line[end - 1];
  if (last == '"' || last == '\'') {
    std::size_t open = end - 1;
    while (open > 0) {
      --open;
      if (line[open] != last) continue;
      std::size_t backslashes = 0;
      while (last == '"' && open > backslashes && line[open - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) {
        auto key = decode_key(line.substr(open + 1, end - open - 2), last);
        if (!key) return std::nullopt;
        return KeyOnLine{std::move(*key), open, end};
      }
    }
    return std::nullopt;
  }
  std::size_t begin = end;
  while (begin > 0 && is_bare_key_char(line[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  return KeyOnLine{std::string(line.substr(begin, end - begin)), begin, end};
}

// The key of a key/value pair whose value starts at byte `value_at` of `line`.
std::optional<KeyOnLine> key_before_value(std::string_view line, std::size_t value_at) {
  std::size_t i = value_at;
  while (i > 0 && is_blank(line[i - 1])) --i;
  if (i == 0 || line[i - 1] != '=') return std::nullopt;
  --i;
  while (i > 0 && is_blank(line[i - 1])) --i;
  return key_ending_at(line, i);
}

// The last key of the table header that starts at byte `at` of `line` ("[a.b]", "[[a]]").
std::optional<KeyOnLine> header_key(std::string_view line, std::size_t at) {
  const std::size_t open = line.find('[', at);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = line.find(']', open);
  if (close == std::string_view::npos) return std::nullopt;
  // A quoted key may hold "]": the header ends at the last "]" of the line.
  close = line.find_last_of(']');
  std::size_t end = close;
  while (end > open && (line[end - 1] == ']' || is_blank(line[end - 1]))) --end;
  return key_ending_at(line, end);
}

ConfigError syntax_error(std::string_view text, const toml::parse_error& error) {
  const auto& begin = error.source().begin;
  ConfigSpan span{begin.line, begin.column, begin.line, begin.column};
  const std::string_view description = error.description();
  if (description.find("cannot redefine existing") == std::string_view::npos) {
    return ConfigError::located(text, span, std::string(description));
  }
  const std::string_view line = document_line(text, begin.line);
  const std::size_t at = byte_offset_of_column(line, begin.column);
  const bool header = description.find("table header") != std::string_view::npos;
  const auto key = header ? header_key(line, at) : key_before_value(line, at);
  if (!key) return ConfigError::located(text, span, std::string(description));
  span.column = column_of_byte(line, key->begin);
  span.end_column = column_of_byte(line, key->end);
  return ConfigError::located(text, span, "duplicate key `" + key->key + "`");
}

}  // namespace

std::expected<toml::table, ConfigError> parse_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(syntax_error(text, error));
  }
}

}  // namespace agent_runtime::config
