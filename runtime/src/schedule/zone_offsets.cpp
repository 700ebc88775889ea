/*
 * Answers the two zone questions through the date library's get_info lookups, once for a UTC
 * instant and once for a wall time. Both share one error path: a std::runtime_error thrown while
 * the zone's data is loaded becomes a message that names the zone, and no exception leaves these
 * functions.
 */
#include "schedule/zone_offsets.hpp"

#include <stdexcept>

#include <date/tz.h>

namespace agent_runtime::schedule {
namespace {

std::string unreadable(const TimeZone& tz, const std::runtime_error& e) {
  return "time zone '" + std::string(tz.name()) + "' cannot be read: " + e.what();
}

}  // namespace

std::expected<std::chrono::seconds, std::string> offset_at(const TimeZone& tz, std::int64_t utc_seconds) {
  try {
    return tz.zone().get_info(date::sys_seconds{std::chrono::seconds{utc_seconds}}).offset;
  } catch (const std::runtime_error& e) {
    return std::unexpected(unreadable(tz, e));
  }
}

std::expected<WallInfo, std::string> wall_info(const TimeZone& tz, std::int64_t local_seconds) {
  date::local_info info;
  try {
    info = tz.zone().get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
  } catch (const std::runtime_error& e) {
    return std::unexpected(unreadable(tz, e));
  }
  WallInfo out;
  out.first_offset = info.first.offset;
  // For a unique wall time, kind keeps its default, and second_offset and change stay 0.
  if (info.result == date::local_info::unique) return out;
  out.kind = info.result == date::local_info::ambiguous ? WallKind::repeated : WallKind::skipped;
  out.second_offset = info.second.offset;
  // The first period's end is the UTC second at which the offset switches, so it is the same
  // instant for a repeated wall time and a skipped one.
  out.change = info.first.end.time_since_epoch().count();
  return out;
}

}  // namespace agent_runtime::schedule
