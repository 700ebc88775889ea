#pragma once

// The `--format` choice of the client and administrator commands: the command's own text layout
// or the reply as pretty-printed JSON. Only the exact words "text" and "json" name a format;
// the client commands read it before they connect, so a bad word never reaches the runtime.

#include <expected>
#include <string_view>

#include "agent_cli/command_error.hpp"

namespace agent_cli {

class OutputFormat {
 public:
  enum Kind : unsigned char { Text, Json };

  constexpr OutputFormat(Kind kind) noexcept : kind_(kind) {}  // NOLINT: a format is its kind

  // parse()
  //
  // "text" gives Text, "json" gives Json, compared byte for byte (no trimming, no case
  // folding). Any other text fails with "unknown --format '{text}' (expected 'text' or
  // 'json')". Pure.
  [[nodiscard]] static std::expected<OutputFormat, CommandError> parse(std::string_view text);

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  friend constexpr bool operator==(OutputFormat, OutputFormat) = default;

 private:
  Kind kind_;
};

}  // namespace agent_cli
