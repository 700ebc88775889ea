#include "agent_runtime/config/config_error.hpp"

#include <algorithm>

#include "config/document_text.hpp"

namespace agent_runtime::config {
namespace {

// Marks under the span on its first line: its width there, at least one, and not past the line.
std::size_t mark_count(const ConfigSpan& span, std::size_t line_length) {
  const std::size_t rest = line_length >= span.column ? line_length - span.column + 1 : 0;
  std::size_t width = rest;
  if (span.end_line == span.line) width = span.end_column > span.column ? span.end_column - span.column : 1;
  return std::max<std::size_t>(1, std::min(width, std::max<std::size_t>(rest, 1)));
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
  const std::string_view line = document_line(document, span.line);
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
