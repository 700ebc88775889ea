/*
 * Parses a cron expression into one of two forms and computes the next fire for either. Text
 * starting with '@' must be "@every <duration>", which becomes an interval counted from an anchor
 * instant. Any other text is split on ASCII white space into five or six fields that form a
 * calendar, and next_calendar_fire finds its next fire by walking the wall clock of a zone.
 * next_after chooses by the stored form, passing the anchor to the interval arithmetic and the
 * zone to the calendar walk. The interval arithmetic runs in 128-bit nanoseconds, so its products
 * cannot overflow before they are checked against the 64-bit timestamp range.
 */
#include "agent_runtime/schedule/cron_schedule.hpp"

#include <limits>
#include <vector>

#include "schedule/ascii_chars.hpp"
#include "schedule/calendar_walk.hpp"
#include "schedule/wall_clock.hpp"

namespace agent_runtime::schedule {
namespace {

__extension__ using Int128 = __int128;

constexpr Int128 kNanosPerMilli = 1'000'000;
constexpr Int128 kMaxNanos = std::numeric_limits<std::int64_t>::max();

constexpr std::string_view kEvery = "every ";

std::string unsupported_macro(std::string_view rest) {
  return "unsupported cron macro `@" + std::string(rest) + "`; only `@every <duration>` is accepted";
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_ascii_space(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::expected<CronSchedule::Interval, std::string> parse_every(std::string_view text) {
  // substr(1) drops the '@' and the rest is trimmed, so "@  every 5m" is accepted. The word must
  // be followed by exactly one space, though extra spaces after it are trimmed before the duration
  // is read.
  const std::string_view rest = trim_ascii_space(text.substr(1));
  if (!rest.starts_with(kEvery)) return std::unexpected(unsupported_macro(rest));
  auto period = parse_duration(trim_ascii_space_front(rest.substr(kEvery.size())));
  if (!period) return std::unexpected("invalid `@every` duration: " + period.error());
  if (period->seconds == 0) return std::unexpected(std::string("`@every` duration must be greater than zero"));
  return CronSchedule::Interval{*period};
}

std::expected<CronSchedule::Calendar, std::string> parse_calendar(std::string_view text) {
  const std::vector<std::string_view> fields = split_fields(text);
  // Runs of white space count as one separator, and leading or trailing space adds no field, so "
  // 0  * * * * " has five fields.
  if (fields.size() != 5 && fields.size() != 6) {
    return std::unexpected("cron expression must have 5 or 6 whitespace-separated fields, got " +
                           std::to_string(fields.size()));
  }
  CronSchedule::Calendar calendar;
  std::size_t next = 0;
  if (fields.size() == 6) {
    auto seconds = parse_field(fields[next++], 0, 59, {});
    if (!seconds) return std::unexpected(std::move(seconds).error());
    calendar.seconds = *seconds;
  } else {
    // With five fields, only second 0 is allowed, so the expression fires at the start of each
    // matching minute.
    calendar.seconds.allowed.set(0);
  }
  auto minutes = parse_field(fields[next++], 0, 59, {});
  if (!minutes) return std::unexpected(std::move(minutes).error());
  auto hours = parse_field(fields[next++], 0, 23, {});
  if (!hours) return std::unexpected(std::move(hours).error());
  auto days_of_month = parse_field(fields[next++], 1, 31, {});
  if (!days_of_month) return std::unexpected(std::move(days_of_month).error());
  auto months = parse_field(fields[next++], 1, 12, kMonthNames);
  if (!months) return std::unexpected(std::move(months).error());
  // The weekday text is normalised first, so that 7 is read as Sunday (0) and is not rejected by
  // the upper bound of 6.
  auto days_of_week = parse_field(normalise_dow(fields[next]), 0, 6, kWeekdayNames);
  if (!days_of_week) return std::unexpected(std::move(days_of_week).error());
  // The fields are assigned only after all of them parse, so a failure returns the first error in
  // field order and no partly filled calendar.
  calendar.minutes = *minutes;
  calendar.hours = *hours;
  calendar.days_of_month = *days_of_month;
  calendar.months = *months;
  calendar.days_of_week = *days_of_week;
  return calendar;
}

std::expected<Timestamp, std::string> next_interval_fire(const CronSchedule::Interval& interval, Timestamp after,
                                                         Timestamp anchor) {
  // Period in nanoseconds: 1.5 s gives 1'500'000'000. It is rejected if it exceeds the largest
  // 64-bit count.
  const Int128 period = static_cast<Int128>(interval.period.seconds) * kNanosPerSecond + interval.period.nanoseconds;
  if (period > kMaxNanos) {
    return std::unexpected(std::string("invalid duration: Source duration value is out of range for the target type"));
  }
  const Int128 at = after.time_since_epoch().count();
  const Int128 base = anchor.time_since_epoch().count();
  const Int128 elapsed = at - base;
  Int128 candidate = 0;
  if (elapsed >= 0) {
    // The exact count of whole periods, so that a period with a fraction of a millisecond does
    // not drift past fires far from the anchor.
    candidate = base + (elapsed / period + 1) * period;
  } else {
    // Before the anchor the count is taken in whole milliseconds truncated toward zero, plus one.
    const Int128 k = elapsed / kNanosPerMilli / (period / kNanosPerMilli) + 1;
    // Worked example: anchor 10'000 ms, period 3'000 ms, after 1'000 ms. elapsed is -9'000 ms, k =
    // -9'000 / 3'000 + 1 = -2, and candidate = 10'000 - 6'000 = 4'000 ms, which is later than
    // after.
    candidate = base + k * period;
    // The millisecond truncation can leave the candidate at or before after. Example: anchor 0,
    // period 1.5 ms, after -3 ms gives k = -3 / 1 + 1 = -2 and a candidate of -3 ms, so one more
    // period moves it to -1.5 ms.
    if (candidate <= at) candidate += ((at - candidate) / period + 1) * period;
  }
  // Only the upper end is checked, and a sum above the 64-bit maximum reports the date overflow
  // error.
  if (candidate > kMaxNanos) return std::unexpected(std::string(kDateOverflow));
  return Timestamp{std::chrono::nanoseconds{static_cast<std::int64_t>(candidate)}};
}

}  // namespace

std::expected<CronSchedule, std::string> CronSchedule::parse(std::string_view text) {
  const std::string_view trimmed = trim_ascii_space(text);
  // Text made only of white space counts as empty.
  if (trimmed.empty()) return std::unexpected(std::string("cron expression is empty"));
  if (trimmed.front() == '@') {
    auto interval = parse_every(trimmed);
    if (!interval) return std::unexpected(std::move(interval).error());
    return CronSchedule(*interval);
  }
  auto calendar = parse_calendar(trimmed);
  if (!calendar) return std::unexpected(std::move(calendar).error());
  return CronSchedule(std::move(*calendar));
}

std::expected<Timestamp, std::string> CronSchedule::next_after(Timestamp after, const TimeZone& tz,
                                                               Timestamp anchor) const {
  // The anchor matters only for intervals, and the zone only for calendars.
  if (const auto* interval = std::get_if<Interval>(&form_)) return next_interval_fire(*interval, after, anchor);
  return next_calendar_fire(std::get<Calendar>(form_), after, tz);
}

std::expected<Timestamp, std::string> naive_to_local_dt(const TimeZone& tz, LocalTime wall) {
  // The naive wall time is resolved in the zone by resolve_wall, and only the resulting instant is
  // returned, with any overflow reported as the date overflow error.
  auto resolved = resolve_wall(tz, split_seconds(wall.time_since_epoch().count()), kDateOverflow);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  return resolved->at.instant;
}

}  // namespace agent_runtime::schedule
