#pragma once

// The level of a log event or span: how severe (error) or how detailed (trace) it is. Levels are
// ordered by verbosity, so a filter lets through every level up to the most verbose one it
// allows. This header names the levels; it does not filter or write anything.

#include <cstdint>
#include <string_view>

namespace agent_log {

// The numbers are the verbosity: 1 for the fewest events (errors only), 5 for all of them.
enum class Level : std::uint8_t {
  error = 1,
  warn = 2,
  info = 3,
  debug = 4,
  trace = 5,
};

// The verbosity of `level`, 1 to 5.
[[nodiscard]] constexpr std::uint8_t verbosity(Level level) noexcept { return static_cast<std::uint8_t>(level); }

// The level's name in upper case, as log lines show it: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view upper_case_name(Level level) noexcept;

}  // namespace agent_log
