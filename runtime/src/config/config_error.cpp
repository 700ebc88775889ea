#include "agent_runtime/config/config_error.hpp"

#include <algorithm>

#include "config/document_text.hpp"
#include "config/secret_spans.hpp"

namespace agent_runtime::config {
namespace {

// Marks under the span on its first line: its width there, at least one, and not past the line.
std::size_t mark_count(const ConfigSpan& span, std::size_t line_length) {
  const std::size_t rest = line_length >= span.column ? line_length - span.column + 1 : 0;
  std::size_t width = rest;
  if (span.end_line == span.line) width = span.end_column > span.column ? span.end_column - span.column : 1;
  return std::max<std::size_t>(1, std::min(width, std::max<std::size_t>(rest, 1)));
}

bool is_key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Replaces the characters of the string that starts at `line[open]` (a quote) with '*', one per
// character, up to its closing quote or the end of the line.
void mask_string(std::string& line, std::size_t open) {
  const char quote = line[open];
  // A multi-line string opens with three quotes; its text goes on past this line.
  std::size_t i = line.compare(open, 3, std::string(3, quote)) == 0 ? open + 3 : open + 1;
  std::string masked = line.substr(0, i);
  while (i < line.size() && line[i] != quote) {
    std::size_t length = 1;
    if (quote == '"' && line[i] == '\\' && i + 1 < line.size()) length = 2;
    while (i + length < line.size() && (static_cast<unsigned char>(line[i + length]) & 0xC0U) == 0x80U) ++length;
    masked.append(character_count(std::string_view(line).substr(i, length)), '*');
    i += length;
  }
  masked.append(line, i);
  line = std::move(masked);
}

// Replaces the characters of the unquoted value that starts at `line[begin]` with '*', one per
// character, up to the next blank, ",", "}", "]" or "#". A key written without its quotes is a
// syntax error whose report shows this line, so the bare text is as secret as a quoted one.
void mask_bare_value(std::string& line, std::size_t begin) {
  std::size_t end = line.find_first_of(" \t,}]#", begin);
  if (end == std::string::npos) end = line.size();
  const std::string_view value = std::string_view(line).substr(begin, end - begin);
  line.replace(begin, end - begin, character_count(value), '*');
}

// `line` (a view into `document`) with each character that lies in a secret of the document
// shown as '*': a positional entry's key, and the lines of a multi-line key that the key's own
// line does not show.
std::string mask_secret_spans(std::string_view document, std::string_view line) {
  const std::size_t start = line.empty() ? 0 : static_cast<std::size_t>(line.data() - document.data());
  std::string masked;
  std::size_t i = 0;
  for (const SecretSpan& span : secret_spans(document)) {
    if (span.end <= start || span.begin >= start + line.size()) continue;
    const std::size_t from = std::max(span.begin, start) - start;
    const std::size_t to = std::min(span.end, start + line.size()) - start;
    if (from < i) continue;
    masked.append(line.substr(i, from - i));
    masked.append(character_count(line.substr(from, to - from)), '*');
    i = to;
  }
  masked.append(line.substr(i));
  return masked;
}

// The line as the report shows it: the value of every `api_key` written on it is a secret, and
// each of its characters is shown as '*' (columns stay where they were).
std::string shown_line(std::string_view text) {
  constexpr std::string_view kSecretKey = "api_key";
  std::string line(text);
  for (std::size_t at = line.find(kSecretKey); at != std::string::npos; at = line.find(kSecretKey, at + 1)) {
    std::size_t i = at + kSecretKey.size();
    const char before = at > 0 ? line[at - 1] : ' ';
    if (is_key_character(before) || (i < line.size() && is_key_character(line[i]))) continue;
    if ((before == '"' || before == '\'') && i < line.size() && line[i] == before) ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
      mask_string(line, i);
    } else {
      mask_bare_value(line, i);
    }
  }
  return line;
}

}  // namespace

ConfigError ConfigError::unreadable(std::string reason) {
  std::string message = reason;
  return ConfigError(std::move(message), std::move(reason), std::nullopt, {});
}

ConfigError ConfigError::located(std::string_view document, const ConfigSpan& span, std::string reason,
                                 std::string key_path) {
  const std::string number = std::to_string(span.line);
  const std::string gutter(number.size() + 1, ' ');
  const std::string line = shown_line(mask_secret_spans(document, document_line(document, span.line)));
  std::string message = "TOML parse error at line " + number + ", column " + std::to_string(span.column) + "\n";
  message += gutter + "|\n";
  message += number + " | ";
  message += line;
  message += "\n" + gutter + "| ";
  message.append(span.column > 0 ? span.column - 1 : 0, ' ');
  message.append(mark_count(span, character_count(line)), '^');
  message += "\n" + reason;
  return ConfigError(std::move(message), std::move(reason), span, std::move(key_path));
}

ConfigError ConfigError::unlocated(std::string reason, std::string key_path) {
  std::string message = reason;
  if (!key_path.empty()) message += "\nin `" + key_path + "`";
  return ConfigError(std::move(message), std::move(reason), std::nullopt, std::move(key_path));
}

}  // namespace agent_runtime::config
