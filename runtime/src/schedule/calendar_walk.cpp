#include "schedule/calendar_walk.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "schedule/wall_clock.hpp"

namespace agent_runtime::schedule {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kSecondsPerDay = 86'400;
// The walk gives up 1464 days (four years and a leap day) after its start.
constexpr std::int64_t kWindowSeconds = 126'489'600;
constexpr std::string_view kNoWindow = "cron expression has no matching window within 4 years";

struct WallFields {
  std::int64_t day_number;  // days since 1970-01-01 on the wall clock
  std::int64_t second_of_day;
  int year;
  unsigned month;
  unsigned day;
  unsigned weekday;  // 0 is Sunday
  unsigned hour;
  unsigned minute;
  unsigned second;
};

WallFields fields_of(WallTime wall) {
  WallFields f{};
  f.day_number = wall.seconds / kSecondsPerDay;
  f.second_of_day = wall.seconds % kSecondsPerDay;
  if (f.second_of_day < 0) {
    f.second_of_day += kSecondsPerDay;
    --f.day_number;
  }
  const sys_days date{days{f.day_number}};
  const std::chrono::year_month_day ymd{date};
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.weekday = std::chrono::weekday{date}.c_encoding();
  f.hour = static_cast<unsigned>(f.second_of_day / 3'600);
  f.minute = static_cast<unsigned>(f.second_of_day / 60 % 60);
  f.second = static_cast<unsigned>(f.second_of_day % 60);
  return f;
}

std::string invalid_calendar_date(int year, unsigned month, unsigned day) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "invalid calendar date %d-%02u-%02u", year, month, day);
  return buffer;
}

class Walk {
 public:
  Walk(const CronSchedule::Calendar& calendar, const TimeZone& tz)
      : calendar_(calendar),
        tz_(tz),
        either_day_(!calendar.days_of_month.is_full() && !calendar.days_of_week.is_full()) {}

  std::expected<Timestamp, std::string> run(Timestamp after) {
    const auto start = add_checked(after, 1, 0);
    if (!start) return std::unexpected(std::string(kDateOverflow));
    const auto end = add_checked(*start, kWindowSeconds, 0);
    const Timestamp limit = end ? *end : Timestamp::max();
    auto current = zoned(tz_, *start);
    if (!current) return std::unexpected(std::move(current).error());

    while (true) {
      if (current->instant >= limit) return std::unexpected(std::string(kNoWindow));
      const WallTime wall = current->wall();
      const WallFields f = fields_of(wall);
      if (!calendar_.months.allows(f.month)) {
        current = next_month(*current, f);
      } else if (!day_allowed(f)) {
        current = move_to(*current, WallTime{(f.day_number + 1) * kSecondsPerDay, 0}, kDateOverflow);
      } else if (!calendar_.hours.allows(f.hour)) {
        current = move_to(*current, WallTime{wall.seconds - f.second_of_day % 3'600 + 3'600, wall.nanos}, kDateOverflow);
      } else if (!calendar_.minutes.allows(f.minute)) {
        current = move_to(*current, WallTime{wall.seconds - f.second_of_day % 60 + 60, wall.nanos}, kDateOverflow);
      } else if (!calendar_.seconds.allows(f.second)) {
        current = step_second(*current);
      } else {
        return current->instant;
      }
      if (!current) return std::unexpected(std::move(current).error());
    }
  }

 private:
  // When both day fields restrict, either one may allow the day; otherwise both must.
  bool day_allowed(const WallFields& f) const {
    const bool by_month_day = calendar_.days_of_month.allows(f.day);
    const bool by_weekday = calendar_.days_of_week.allows(f.weekday);
    return either_day_ ? (by_month_day || by_weekday) : (by_month_day && by_weekday);
  }

  std::expected<ZonedInstant, std::string> next_month(const ZonedInstant& current, const WallFields& f) {
    const int year = f.month == 12 ? f.year + 1 : f.year;
    const unsigned month = f.month == 12 ? 1 : f.month + 1;
    const std::chrono::year_month_day first{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{1}};
    const std::int64_t day_number = sys_days{first}.time_since_epoch().count();
    return move_to(current, WallTime{day_number * kSecondsPerDay, 0}, invalid_calendar_date(year, month, 1));
  }

  std::expected<ZonedInstant, std::string> step_second(const ZonedInstant& current) {
    const auto next = add_checked(current.instant, 1, 0);
    if (!next) return std::unexpected(std::string(kDateOverflow));
    return zoned(tz_, *next);
  }

  // Moves the walk to the wall time `target`, later on the wall clock than `current`. The walk
  // only ever moves forward in time: when `target` is repeated and its first occurrence is not
  // later than `current` (the walk stands in the second pass of that repetition), the first
  // occurrence is past and the second does not fire, so the walk resumes where the repeated wall
  // times end, keeping the target's fraction.
  std::expected<ZonedInstant, std::string> move_to(const ZonedInstant& current, WallTime target, std::string_view overflow) {
    auto resolved = resolve_wall(tz_, target, overflow);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    if (resolved->at.instant > current.instant) return resolved->at;
    if (resolved->repeated) {
      const auto resume = add_checked(Timestamp{}, resolved->repeat_end, target.nanos);
      if (!resume) return std::unexpected(std::string(overflow));
      if (*resume > current.instant) return zoned(tz_, *resume);
    }
    // Zone data whose clock goes back twice within one step: step on in absolute time.
    return step_second(current);
  }

  const CronSchedule::Calendar& calendar_;
  const TimeZone& tz_;
  const bool either_day_;
};

}  // namespace

std::expected<Timestamp, std::string> next_calendar_fire(const CronSchedule::Calendar& calendar, Timestamp after,
                                                         const TimeZone& tz) {
  return Walk(calendar, tz).run(after);
}

}  // namespace agent_runtime::schedule
