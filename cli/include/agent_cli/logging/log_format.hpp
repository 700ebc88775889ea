#pragma once

// The layout of log lines on standard error, and the choice of it from "QUELMO_LOG_FORMAT" and
// from whether standard error is a terminal. The choice is a pure function; the layouts
// themselves are in json_line.hpp and human_line.hpp.

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent_cli::logging {

enum class LogFormat : std::uint8_t { Json, Human };

// The format for the value of "QUELMO_LOG_FORMAT" (none when unset) and whether standard error
// is a terminal. The value, trimmed of white space at both ends and with ASCII letters in lower
// case, selects `Json` for "json" and `Human` for "text", "human" and "pretty"; any other value,
// the empty text included, is ignored. Without a choice: `Human` on a terminal, `Json`
// otherwise. Pure.
[[nodiscard]] LogFormat select_format(std::optional<std::string_view> value, bool stderr_is_terminal);

}  // namespace agent_cli::logging
