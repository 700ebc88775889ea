#pragma once

// Instants on a zone's wall clock: an instant together with the offset in force at it, and the
// resolution of a wall-clock time to an instant (once: that instant; repeated by clocks going
// back: the earlier one; skipped by clocks going forward: the wall time an hour later, resolved
// the same way). Arithmetic is checked; nothing leaves the range of Timestamp.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/schedule/time_zone.hpp"

namespace agent_runtime::schedule {

using agent_proto::time::Timestamp;

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::string_view kDateOverflow = "date overflow walking next-fire computation";
inline constexpr std::string_view kUnresolvedGap = "cron expression hits a DST gap that does not resolve within 1 hour";

// A wall-clock time: whole seconds since 1970-01-01 00:00:00 on the zone's clock, and the
// nanoseconds beyond them (0 to 999999999). It can lie beyond the range of Timestamp.
struct WallTime {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

// `ns` nanoseconds since 1970-01-01 00:00:00 as whole seconds (rounded down) and the fraction.
[[nodiscard]] WallTime split_seconds(std::int64_t ns);

// An instant with the offset of its zone in force at it.
struct ZonedInstant {
  Timestamp instant;
  std::chrono::seconds offset{0};

  [[nodiscard]] WallTime wall() const;
};

// A wall time resolved to an instant. When the wall time is repeated, `repeat_end` is the UTC
// instant, in whole seconds, at which the repeated wall times end (the first wall time after
// them is reached there).
struct ResolvedWall {
  ZonedInstant at;
  bool repeated = false;
  std::int64_t repeat_end = 0;
};

// `t` with the offset of `tz` at it. Fails only when the zone's data cannot be read.
[[nodiscard]] std::expected<ZonedInstant, std::string> zoned(const TimeZone& tz, Timestamp t);

// `t` plus whole seconds and nanoseconds, or nothing beyond the range of Timestamp.
[[nodiscard]] std::expected<Timestamp, std::string_view> add_checked(Timestamp t, std::int64_t seconds,
                                                                     std::int64_t nanos);

// Resolves `wall` in `tz` as the header comment says. Errors: kUnresolvedGap; `overflow` when
// the instant lies beyond the range of Timestamp; the zone's read error.
[[nodiscard]] std::expected<ResolvedWall, std::string> resolve_wall(const TimeZone& tz, WallTime wall,
                                                                    std::string_view overflow);

}  // namespace agent_runtime::schedule
