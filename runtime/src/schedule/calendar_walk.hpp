#pragma once

// The search for the next fire of a calendar-form cron expression: a walk over the wall clock of
// a zone that moves by month, day, hour, minute and, inside a matching minute, by single seconds.

#include <expected>
#include <string>

#include "agent_runtime/schedule/cron_schedule.hpp"

namespace agent_runtime::schedule {

// The first instant later than `after` whose wall time in `tz` the calendar allows, as
// CronSchedule::next_after describes. Pure.
[[nodiscard]] std::expected<Timestamp, std::string> next_calendar_fire(const CronSchedule::Calendar& calendar,
                                                                       Timestamp after, const TimeZone& tz);

}  // namespace agent_runtime::schedule
