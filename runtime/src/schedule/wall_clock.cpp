#include "schedule/wall_clock.hpp"

#include "schedule/zone_offsets.hpp"

namespace agent_runtime::schedule {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The instant at which `wall` is shown under `offset`.
std::expected<Timestamp, std::string_view> instant_of(WallTime wall, std::chrono::seconds offset) {
  std::int64_t utc_seconds = 0;
  if (__builtin_sub_overflow(wall.seconds, offset.count(), &utc_seconds)) return std::unexpected(kDateOverflow);
  return add_checked(Timestamp{}, utc_seconds, wall.nanos);
}

}  // namespace

WallTime split_seconds(std::int64_t ns) {
  const std::int64_t seconds = floor_div(ns, kNanosPerSecond);
  return WallTime{seconds, ns - seconds * kNanosPerSecond};
}

WallTime ZonedInstant::wall() const {
  WallTime wall = split_seconds(instant.time_since_epoch().count());
  // Offsets are below a day, so the sum stays far inside 64 bits.
  wall.seconds += offset.count();
  return wall;
}

std::expected<Timestamp, std::string_view> add_checked(Timestamp t, std::int64_t seconds, std::int64_t nanos) {
  std::int64_t span = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &span) || __builtin_add_overflow(span, nanos, &span) ||
      __builtin_add_overflow(t.time_since_epoch().count(), span, &sum)) {
    return std::unexpected(kDateOverflow);
  }
  return Timestamp{std::chrono::nanoseconds{sum}};
}

std::expected<ZonedInstant, std::string> zoned(const TimeZone& tz, Timestamp t) {
  auto offset = offset_at(tz, split_seconds(t.time_since_epoch().count()).seconds);
  if (!offset) return std::unexpected(std::move(offset).error());
  return ZonedInstant{t, *offset};
}

std::expected<ResolvedWall, std::string> resolve_wall(const TimeZone& tz, WallTime wall, std::string_view overflow) {
  auto info = wall_info(tz, wall.seconds);
  if (!info) return std::unexpected(std::move(info).error());
  if (info->kind == WallKind::skipped) {
    // Clocks going forward skip this wall time: the wall time one hour later stands in for it.
    wall.seconds += 3'600;
    info = wall_info(tz, wall.seconds);
    if (!info) return std::unexpected(std::move(info).error());
    if (info->kind == WallKind::skipped) return std::unexpected(std::string(kUnresolvedGap));
  }
  // Unique: the only offset; repeated: the offset before the change gives the earlier instant.
  const auto instant = instant_of(wall, info->first_offset);
  if (!instant) return std::unexpected(std::string(overflow));
  ResolvedWall out{ZonedInstant{*instant, info->first_offset}, false, 0};
  if (info->kind == WallKind::repeated) {
    out.repeated = true;
    out.repeat_end = info->change + (info->first_offset - info->second_offset).count();
  }
  return out;
}

}  // namespace agent_runtime::schedule
