#pragma once

// The two questions the cron walk asks of a zone: which UTC offset is in force at an instant, and
// how often a wall-clock time occurs (once, twice when clocks go back, never when they go
// forward). Times are whole seconds since 1970-01-01 00:00:00, in UTC for instants and on the
// zone's wall clock for wall times. The date library's exceptions stop here and become messages.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "agent_runtime/schedule/time_zone.hpp"

namespace agent_runtime::schedule {

enum class WallKind : std::uint8_t { unique, repeated, skipped };

struct WallInfo {
  WallKind kind = WallKind::unique;
  // unique: the offset; repeated: the offset before the change (its earlier instant); skipped:
  // the offset before the gap.
  std::chrono::seconds first_offset{0};
  // repeated and skipped: the offset after the change.
  std::chrono::seconds second_offset{0};
  // repeated and skipped: the UTC instant of the change, in seconds.
  std::int64_t change = 0;
};

// The offset in force at `utc_seconds`. Fails with "time zone '{}' cannot be read: {}" when the
// zone's data cannot be loaded. Thread-safe.
[[nodiscard]] std::expected<std::chrono::seconds, std::string> offset_at(const TimeZone& tz, std::int64_t utc_seconds);

// How the wall time `local_seconds` occurs in `tz`. Fails as offset_at. Thread-safe.
[[nodiscard]] std::expected<WallInfo, std::string> wall_info(const TimeZone& tz, std::int64_t local_seconds);

}  // namespace agent_runtime::schedule
