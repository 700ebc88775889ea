#include "agent_runtime/schedule/time_zone.hpp"

#include <algorithm>
#include <stdexcept>

#include <date/tz.h>

namespace agent_runtime::schedule {

namespace {

// The system's pointer to its own zone: a link to /etc/localtime that sits among the database's
// files, so the date library lists it, but that names no zone of the database and follows the
// host's configuration.
constexpr std::string_view kHostZoneLink = "localtime";

}  // namespace

std::optional<TimeZone> TimeZone::find(std::string_view name) {
  if (name == kHostZoneLink) return std::nullopt;
  try {
    // The database's zones are sorted by name; a binary search over that list is the only way a
    // name reaches a zone.
    const auto& zones = date::get_tzdb().zones;
    const auto it = std::lower_bound(zones.begin(), zones.end(), name,
                                     [](const date::time_zone& zone, std::string_view wanted) { return zone.name() < wanted; });
    if (it == zones.end() || it->name() != name) return std::nullopt;
    // Reads the zone's data now, so that a zone whose data is unreadable is never handed out.
    static_cast<void>(it->get_info(date::sys_seconds{}));
    return TimeZone(*it);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

std::string_view TimeZone::name() const { return zone_->name(); }

}  // namespace agent_runtime::schedule
