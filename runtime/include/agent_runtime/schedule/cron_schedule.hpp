#pragma once

// A parsed cron expression and the one place that computes when a schedule fires next. Two forms:
// the calendar form (five fields "min hour dom month dow", or six with seconds first), evaluated
// on the wall clock of an IANA time zone, and the interval form "@every <duration>", counted in
// equal periods from an anchor instant. Failures are plain message texts; callers add their own
// prefix. Nothing here waits, sleeps or keeps state between calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/schedule/cron_field.hpp"
#include "agent_runtime/schedule/duration.hpp"
#include "agent_runtime/schedule/time_zone.hpp"

namespace agent_runtime::schedule {

using agent_proto::time::Timestamp;

// A wall-clock time with no zone attached, to the nanosecond.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

class CronSchedule {
 public:
  // The calendar form. Bounds: seconds 0..59 (0..0 holding {0} for five fields), minutes 0..59,
  // hours 0..23, days of month 1..31, months 1..12, days of week 0..6 with 0 Sunday.
  struct Calendar {
    CronField seconds;
    CronField minutes;
    CronField hours;
    CronField days_of_month;
    CronField months;
    CronField days_of_week;
  };

  // The interval form: a period of at least one whole second.
  struct Interval {
    Duration period;
  };

  // CronSchedule::parse
  //
  // Reads an expression. Leading and trailing white space is ignored. "@every <duration>" (after
  // "@", white space, then exactly "every " in lower case) gives the interval form, its duration
  // read by parse_duration; otherwise the text splits at runs of white space into five or six
  // fields, read with parse_field (the days of week after normalise_dow; months and days of week
  // accept their three-letter names). Errors, as texts:
  //   "cron expression is empty"
  //   "unsupported cron macro `@{rest}`; only `@every <duration>` is accepted"
  //   "invalid `@every` duration: {duration reader's message}"
  //   "`@every` duration must be greater than zero"           (less than one whole second)
  //   "cron expression must have 5 or 6 whitespace-separated fields, got {count}"
  //   the first failing field's message (see parse_field).
  // Pure; safe from any thread.
  [[nodiscard]] static std::expected<CronSchedule, std::string> parse(std::string_view text);

  // CronSchedule::next_after
  //
  // Returns the first fire instant strictly later than `after`.
  //
  // Calendar form (`anchor` unused): the walk starts one second after `after`, keeping its
  // fraction, and looks at the wall clock of `tz`, testing month, day, hour, minute and second in
  // that order; a failing month or day moves to local midnight of the next month or day (the
  // fraction is dropped), a failing hour or minute to the start of the next one (the fraction
  // stays), a failing second one second on in absolute time. The day is allowed when both day
  // fields allow it if either field allows every value, else when either does. A wall time that
  // clocks going back repeat resolves to its first occurrence; one that clocks going forward skip
  // moves an hour on. A repeated wall time whose first occurrence is not later than where the walk
  // stands is passed over: the walk resumes where the repeated interval ends. So a schedule that
  // fires once in a repeated hour fires in its first pass only, while one-second steps can enter
  // the second pass (an every-minute schedule of that hour fires in both).
  //
  // Interval form (`tz` unused): the first anchor + k * period later than `after`. Before the
  // anchor, periods are counted in whole milliseconds truncated toward zero and one is added
  // (after 09:20 with 15 minutes from 10:00 that is -2 + 1, giving 09:45).
  //
  // Errors, as texts:
  //   "cron expression has no matching window within 4 years"   no fire in the 1464 days after
  //                                                             the start ("0 0 30 2 *");
  //   "cron expression hits a DST gap that does not resolve within 1 hour"
  //                                                             a wall time and the one an hour
  //                                                             later are both skipped;
  //   "invalid calendar date {y}-{mm}-{dd}"                     the first day of the next month
  //                                                             lies beyond year 2262;
  //   "date overflow walking next-fire computation"             any other step beyond the range
  //                                                             of instants (1677 to 2262);
  //   "invalid duration: Source duration value is out of range for the target type"
  //                                                             a period longer than 2^63 - 1
  //                                                             nanoseconds;
  //   "time zone '{}' cannot be read: {}"                       the zone's data failed to load.
  // Pure; safe from any thread; `tz` is only read.
  [[nodiscard]] std::expected<Timestamp, std::string> next_after(Timestamp after, const TimeZone& tz,
                                                                 Timestamp anchor) const;

  // The calendar form's fields, or null for the interval form.
  [[nodiscard]] const Calendar* calendar() const { return std::get_if<Calendar>(&form_); }

  // The interval form's period, or null for the calendar form.
  [[nodiscard]] const Interval* interval() const { return std::get_if<Interval>(&form_); }

 private:
  explicit CronSchedule(Calendar calendar) : form_(std::move(calendar)) {}
  explicit CronSchedule(Interval interval) : form_(interval) {}

  std::variant<Calendar, Interval> form_;
};

// naive_to_local_dt
//
// Returns the instant of the wall time `wall` in `tz`: the one instant when the wall time occurs
// once; the earlier one (the offset before the change) when clocks going back repeat it; when
// clocks going forward skip it, the instant of the wall time one hour later, resolved the same
// way. Errors: "cron expression hits a DST gap that does not resolve within 1 hour" when that
// later wall time is skipped too; "date overflow walking next-fire computation" when the instant
// lies outside the range of instants; "time zone '{}' cannot be read: {}". Thread-safe.
[[nodiscard]] std::expected<Timestamp, std::string> naive_to_local_dt(const TimeZone& tz, LocalTime wall);

}  // namespace agent_runtime::schedule
