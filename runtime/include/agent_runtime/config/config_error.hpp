#pragma once

// The failure to read the runtime configuration, with the report the program prints. A failure
// located in the document reads:
//
//   TOML parse error at line 3, column 18
//     |
//   3 | websocket_port = "abc"
//     |                  ^^^^^
//   invalid type: string "abc", expected u16
//
// (the line, the column of the first character, the line of the file behind its number, one mark
// under each character of the faulty span on that line, and the reason). The value of an `api_key`
// on the shown line is a secret: each of its characters is shown as '*'. A failure whose place is
// not known is the reason followed by a line "in `{dotted key path}`"; a failure of the file
// system is the system's text followed by its error number. This type builds the text only; it
// reads nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agent_runtime::config {

// Where a failure lies: 1-based line and column (in characters) of its first character, and the
// line and column just after its last one. A point failure has end == start.
struct ConfigSpan {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t end_line = 1;
  std::size_t end_column = 1;
};

class ConfigError {
 public:
  // A failure of reading the file itself: `reason` is the whole report.
  static ConfigError unreadable(std::string reason);
  // A failure at `span` of `document` (the text that was read), for `reason`; `key_path` is the
  // dotted path of the value, empty for syntax errors.
  static ConfigError located(std::string_view document, const ConfigSpan& span, std::string reason,
                             std::string key_path = {});
  // A refused value whose place in the document is not known.
  static ConfigError unlocated(std::string reason, std::string key_path);

  // The report, as the program prints it (no final line break).
  const std::string& message() const { return message_; }
  // Why the read failed, without the location.
  const std::string& reason() const { return reason_; }
  // The place of a located failure.
  const std::optional<ConfigSpan>& span() const { return span_; }
  // The dotted key path of a refused value ("dag.max_parallel_nodes"), empty when not known.
  const std::string& key_path() const { return key_path_; }

 private:
  ConfigError(std::string message, std::string reason, std::optional<ConfigSpan> span, std::string key_path)
      : message_(std::move(message)), reason_(std::move(reason)), span_(span), key_path_(std::move(key_path)) {}

  std::string message_;
  std::string reason_;
  std::optional<ConfigSpan> span_;
  std::string key_path_;
};

}  // namespace agent_runtime::config
