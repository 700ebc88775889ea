#pragma once

// A handle on one zone of the IANA time-zone database that the system has installed. Schedules
// name their zone ("Europe/Berlin"); the handle is how the cron code reaches that zone's offsets
// and clock changes. A name is looked up only among the names the database lists, compared
// exactly; it is never used to build a file path. The handle does not convert times itself.

#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace agent_runtime::schedule {

class TimeZone {
 public:
  // TimeZone::find
  //
  // Returns the zone whose database name is exactly `name` (same case; links and aliases that
  // the database lists, such as "US/Eastern", count as names; "localtime", the host's link to its
  // own zone, does not). Returns nothing when the database holds no such name, or when the
  // database or the zone's data cannot be read. The first call
  // reads the list of names (a few milliseconds); the zone's own data is read on its first
  // lookup. Thread-safe; the handle may be copied and used from any thread for the life of the
  // process.
  [[nodiscard]] static std::optional<TimeZone> find(std::string_view name);

  // The zone's database name.
  [[nodiscard]] std::string_view name() const;

  // The date library's zone; for code that links the date library itself.
  [[nodiscard]] const date::time_zone& zone() const { return *zone_; }

 private:
  explicit TimeZone(const date::time_zone& zone) : zone_(&zone) {}

  const date::time_zone* zone_;
};

}  // namespace agent_runtime::schedule
