/*
 * Checks CronSchedule against tables of cases. parse takes five or six whitespace-separated
 * calendar fields, or an "@every <duration>" interval, and yields either a calendar or an
 * interval, never both, or an error message. next_after gives the first fire strictly after an
 * instant in a zone; interval fires are counted from the anchor passed in. naive_to_local_dt maps
 * a local wall time to an instant across zone changes. The next-fire tables share one helper that
 * tells an expected instant from an expected error by its shape.
 */
#include "agent_runtime/schedule/cron_schedule.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/field_values.hpp"
#include "support/instants.hpp"

namespace agent_runtime::schedule {
namespace {

using test_support::at;
using test_support::text_of;
using test_support::values_of;
using test_support::zone;

// Text that the unknown-unit message carries after the unit name; the cases append it to their
// expected message.
const std::string kUnits = "; units are ns, us, ms, s, m, h, d, w, M, y and their long names";

TEST(CronScheduleTest, RefusesWithItsMessage) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "cron expression is empty"},
      {"   ", "cron expression is empty"},
      {"\t\n ", "cron expression is empty"},
      {"* * * *", "cron expression must have 5 or 6 whitespace-separated fields, got 4"},
      {"*", "cron expression must have 5 or 6 whitespace-separated fields, got 1"},
      {"* * * * * * *", "cron expression must have 5 or 6 whitespace-separated fields, got 7"},
      {"60 * * * *", "cron field value out of range '60' (expected 0..=59)"},
      {"256 * * * *", "invalid cron token '256'"},
      {"-5 * * * *", "invalid cron token ''"},
      {"1,,2 * * * *", "cron field has empty list element: '1,,2'"},
      {"1, * * * *", "cron field has empty list element: '1,'"},
      {"*/0 * * * *", "cron step must be > 0 in '*/0'"},
      {"*/+ * * * *", "invalid step value '+' in '*/+'"},
      {"0 24 * * *", "cron field value out of range '24' (expected 0..=23)"},
      {"0 0 0 * *", "cron field value out of range '0' (expected 1..=31)"},
      {"0 0 32 * *", "cron field value out of range '32' (expected 1..=31)"},
      {"0 0 * 13 *", "cron field value out of range '13' (expected 1..=12)"},
      {"0 0 * 0 *", "cron field value out of range '0' (expected 1..=12)"},
      {"0 0 * * 5-7", "cron field value out of range '5-0' (expected 0..=6)"},
      {"0 0 * * */7", "cron step must be > 0 in '*/0'"},
      {"0 0 * * 8", "cron field value out of range '8' (expected 0..=6)"},
      {"0 0 * sun *", "invalid cron token 'sun'"},
      {"0 0 * * jan", "invalid cron token 'jan'"},
      {"jan 0 * * *", "invalid cron token 'jan'"},
      {"60 24 * * *", "cron field value out of range '60' (expected 0..=59)"},
      {"60 * * * * *", "cron field value out of range '60' (expected 0..=59)"},
      {"* 60 * * * *", "cron field value out of range '60' (expected 0..=59)"},
      {"@hourly", "unsupported cron macro `@hourly`; only `@every <duration>` is accepted"},
      {"@every", "unsupported cron macro `@every`; only `@every <duration>` is accepted"},
      {"@every ", "unsupported cron macro `@every`; only `@every <duration>` is accepted"},
      {"@EVERY 5m", "unsupported cron macro `@EVERY 5m`; only `@every <duration>` is accepted"},
      {"@every\t5m", "unsupported cron macro `@every\t5m`; only `@every <duration>` is accepted"},
      {"@", "unsupported cron macro `@`; only `@every <duration>` is accepted"},
      {"@  ", "unsupported cron macro `@`; only `@every <duration>` is accepted"},
      {"@everyday 5m", "unsupported cron macro `@everyday 5m`; only `@every <duration>` is accepted"},
      {"@every 0s", "`@every` duration must be greater than zero"},
      {"@every 500ms", "`@every` duration must be greater than zero"},
      {"@every 999999999ns", "`@every` duration must be greater than zero"},
      {"@every 5", "invalid `@every` duration: missing time unit after '5'"},
      {"@every 5x", "invalid `@every` duration: unknown time unit 'x'" + kUnits},
      {"@every -5m", "invalid `@every` duration: expected a number at '-5m'"},
      {"@every five minutes", "invalid `@every` duration: expected a number at 'five minutes'"},
      {"@every 99999999999999999999s", "invalid `@every` duration: duration is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto schedule = CronSchedule::parse(c.text);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_EQ(schedule.error(), c.error);
  }
}

// Five fields give seconds {0}. A weekday 7, or a range ending at 7, folds into Sunday, so "0-7"
// gives only {0} because it becomes "0-0". Leading zeros, plus signs, tabs, newlines and
// surrounding spaces are accepted.
TEST(CronScheduleTest, ReadsTheCalendarFields) {
  struct Case {
    std::string_view text;
    std::vector<unsigned> seconds;
    std::vector<unsigned> minutes;
    std::vector<unsigned> hours;
    std::vector<unsigned> months;
    std::vector<unsigned> days_of_week;
  };
  const std::vector<unsigned> all_months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<unsigned> all_days = {0, 1, 2, 3, 4, 5, 6};
  const std::vector<Case> cases = {
      {"5/15 * * * *", {0}, {5}, {}, all_months, all_days},
      {"0 0 * 1-12/3 *", {0}, {0}, {0}, {1, 4, 7, 10}, all_days},
      {"0 0 * JAN-mar SUN", {0}, {0}, {0}, {1, 2, 3}, {0}},
      {"0 0 * * 0-7", {0}, {0}, {0}, all_months, {0}},
      {"0 0 * * 7", {0}, {0}, {0}, all_months, {0}},
      {"0 0 * * 1,07", {0}, {0}, {0}, all_months, {0, 1}},
      {"*/20 0 9 * * *", {0, 20, 40}, {0}, {9}, all_months, all_days},
      {"  05 +9 * * *  ", {0}, {5}, {9}, all_months, all_days},
      {"0\t0\n*  * *", {0}, {0}, {0}, all_months, all_days},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto schedule = CronSchedule::parse(c.text);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const auto* calendar = schedule->calendar();
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(schedule->interval(), nullptr);
    EXPECT_EQ(values_of(calendar->seconds), c.seconds);
    EXPECT_EQ(values_of(calendar->minutes), c.minutes);
    // An empty hours column means the case does not check hours, as for "5/15 * * * *".
    if (!c.hours.empty()) {
      EXPECT_EQ(values_of(calendar->hours), c.hours);
    }
    EXPECT_EQ(values_of(calendar->months), c.months);
    EXPECT_EQ(values_of(calendar->days_of_week), c.days_of_week);
  }
}

// Five fields bound the seconds to 0..0, so the set is just {0}. Six fields bound them to 0..59,
// and '*' then covers all 60 values.
TEST(CronScheduleTest, FiveFieldsHaveSecondZeroOnly) {
  const auto schedule = CronSchedule::parse("* * * * *");
  ASSERT_TRUE(schedule.has_value());
  const CronField& seconds = schedule->calendar()->seconds;
  EXPECT_EQ(values_of(seconds), std::vector<unsigned>{0});
  EXPECT_EQ(seconds.lower, 0);
  EXPECT_EQ(seconds.upper, 0);
  const auto six = CronSchedule::parse("* * * * * *");
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(six->calendar()->seconds.upper, 59);
  EXPECT_EQ(values_of(six->calendar()->seconds).size(), 60U);
}

// The period is kept as whole seconds plus nanoseconds: 1500ms gives 1 s and 500000000 ns, and
// 1h30m gives 5400 s. A space after '@' and a unit spelled "days" are both accepted.
TEST(CronScheduleTest, ReadsTheIntervalForm) {
  struct Case {
    std::string_view text;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
  };
  const std::vector<Case> cases = {
      {"@every 5m", 300, 0},
      {"@ every 5m", 300, 0},
      {"  @every   1h30m  ", 5'400, 0},
      {"@every 2 days", 172'800, 0},
      {"@every 1500ms", 1, 500'000'000},
      {"@every 1s1us", 1, 1'000},
      {"@every 1000000000ns", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto schedule = CronSchedule::parse(c.text);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    ASSERT_NE(schedule->interval(), nullptr);
    EXPECT_EQ(schedule->calendar(), nullptr);
    EXPECT_EQ(schedule->interval()->period, (Duration{c.seconds, c.nanoseconds}));
  }
}

// One row of a next-fire table, run through expect_fires.
struct FireCase {
  std::string_view name;
  std::string_view expression;
  std::string_view tz;
  std::string_view after;
  std::string_view expected;  // an instant, or the error text
};

// Parses each expression and asks next_after with the case's zone and the table's anchor. It then
// compares the result as text. An accepted fire must also be strictly later than the start.
void expect_fires(const std::vector<FireCase>& cases, std::string_view anchor) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = CronSchedule::parse(c.expression);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const auto next = schedule->next_after(at(c.after), zone(c.tz), at(anchor));
    // An expected text with '-' at index 4 is read as an instant with a four-digit year. None of
    // the error texts here has '-' at that index.
    if (c.expected.size() > 4 && c.expected[4] == '-') {
      ASSERT_TRUE(next.has_value()) << next.error();
      EXPECT_EQ(text_of(*next), c.expected);
      EXPECT_GT(*next, at(c.after));
    } else {
      // On an unexpected success, the streamed text shows the instant that came back.
      ASSERT_FALSE(next.has_value()) << text_of(*next);
      EXPECT_EQ(next.error(), c.expected);
    }
  }
}

// A start that lies on a fire moves to the next fire. The start's sub-second fraction is carried
// into the fire while the walk moves by seconds, minutes or hours. It is dropped once the walk
// moves to another day of the month or another month: "0 0 10 * *" from 10:00:00.25 gives midnight
// of the 10th exactly. When both day fields are restricted, either one matches, so "0 0 13 * 5"
// fires on Friday the 3rd. A full day field leaves the decision to the other one. An impossible
// date fails with the four-year message.
TEST(CronScheduleTest, NextFireOnTheCalendar) {
  const std::vector<FireCase> cases = {
      {"QuarterHour", "*/15 * * * *", "UTC", "2025-01-06T10:07:30Z", "2025-01-06T10:15:00Z"},
      {"StrictlyLater", "*/15 * * * *", "UTC", "2025-01-06T10:15:00Z", "2025-01-06T10:30:00Z"},
      {"FractionKeptBySeconds", "* * * * *", "UTC", "2025-01-06T10:00:00.300Z", "2025-01-06T10:01:00.300Z"},
      {"FractionKeptByHours", "0 11 * * *", "UTC", "2025-01-06T10:07:30.25Z", "2025-01-06T11:00:00.250Z"},
      {"FractionKeptAcrossMidnight", "0 0 * * *", "UTC", "2025-01-06T10:00:00.25Z", "2025-01-07T00:00:00.250Z"},
      {"FractionDroppedByDays", "0 0 10 * *", "UTC", "2025-01-06T10:00:00.25Z", "2025-01-10T00:00:00Z"},
      {"FractionDroppedByMonths", "0 0 * 2 *", "UTC", "2025-01-06T10:00:00.25Z", "2025-02-01T00:00:00Z"},
      {"WeekdayMorning", "0 9 * * 1-5", "UTC", "2025-01-10T08:59:59.500Z", "2025-01-10T09:00:00.500Z"},
      {"WeekdayAfterFriday", "0 9 * * 1-5", "UTC", "2025-01-10T09:00:00Z", "2025-01-13T09:00:00Z"},
      {"EitherDayField", "0 0 13 * 5", "UTC", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z"},
      {"MonthDayOnly", "0 0 13 * *", "UTC", "2025-01-01T00:00:00Z", "2025-01-13T00:00:00Z"},
      {"FullMonthDaysMeansBoth", "0 0 1-31 * 5", "UTC", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z"},
      {"FullWeekdaysMeansBoth", "0 0 13 * sun-sat", "UTC", "2025-01-01T00:00:00Z", "2025-01-13T00:00:00Z"},
      {"SundayAsSeven", "0 0 * * 7", "UTC", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"},
      {"SundayAsZero", "0 0 * * 0", "UTC", "2025-01-01T00:00:00Z", "2025-01-05T00:00:00Z"},
      {"NewYear", "0 0 1 1 *", "UTC", "2025-06-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"LeapDay", "0 0 29 2 *", "UTC", "2025-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"NeverMatches", "0 0 30 2 *", "UTC", "2025-01-01T00:00:00Z",
       "cron expression has no matching window within 4 years"},
      {"ThirtyFirstOfApril", "0 0 31 4 *", "UTC", "2025-01-01T00:00:00Z",
       "cron expression has no matching window within 4 years"},
      {"SixFields", "*/20 * * * * *", "UTC", "2025-01-06T00:00:00Z", "2025-01-06T00:00:20Z"},
      {"SixFieldsFraction", "*/20 * * * * *", "UTC", "2025-01-06T00:00:19.5Z", "2025-01-06T00:00:20.500Z"},
      {"TokyoMidnight", "0 0 2 * *", "Asia/Tokyo", "2025-01-31T23:00:00Z", "2025-02-01T15:00:00Z"},
      {"BerlinSpringSkipped", "30 2 * * *", "Europe/Berlin", "2024-03-30T02:00:00Z", "2024-04-01T00:30:00Z"},
      {"BerlinSpringOnce", "0 2,3 * * *", "Europe/Berlin", "2024-03-30T12:00:00Z", "2024-03-31T01:00:00Z"},
      {"BerlinSpringOnceNext", "0 2,3 * * *", "Europe/Berlin", "2024-03-31T01:00:00Z", "2024-04-01T00:00:00Z"},
      {"BerlinAutumnFirstPass", "30 2 * * *", "Europe/Berlin", "2024-10-26T12:00:00Z", "2024-10-27T00:30:00Z"},
      {"BerlinAutumnNoSecondPass", "30 2 * * *", "Europe/Berlin", "2024-10-27T00:30:00Z", "2024-10-28T01:30:00Z"},
      {"BerlinAutumnRepeatedHour", "* 2 * * *", "Europe/Berlin", "2024-10-27T00:59:00Z", "2024-10-27T01:00:00Z"},
      {"BerlinAutumnSecondPassMinutes", "* 2 * * *", "Europe/Berlin", "2024-10-27T01:10:00Z", "2024-10-27T01:11:00Z"},
      {"BerlinAutumnStartInSecondPass", "30 2 * * *", "Europe/Berlin", "2024-10-27T01:10:00Z", "2024-10-28T01:30:00Z"},
      {"BerlinAutumnLastMinuteSecondPass", "59 2 * * *", "Europe/Berlin", "2024-10-27T01:30:00Z",
       "2024-10-28T01:59:00Z"},
      {"BerlinAutumnSecondsAcrossTheChange", "0-30 59 2 * * *", "Europe/Berlin", "2024-10-27T00:59:40Z",
       "2024-10-28T01:59:00Z"},
      {"BerlinAutumnAfterTheRepeat", "30 2,3 * * *", "Europe/Berlin", "2024-10-27T01:10:00.5Z",
       "2024-10-27T02:30:00.500Z"},
      {"SaoPauloMidnightSkipped", "0 0 * * *", "America/Sao_Paulo", "2018-11-03T12:00:00Z", "2018-11-05T02:00:00Z"},
      {"ApiaSkipsADay", "0 0 * * *", "Pacific/Apia", "2011-12-29T12:00:00Z",
       "cron expression hits a DST gap that does not resolve within 1 hour"},
      {"ApiaBeforeTheSkippedDay", "0 12 * * *", "Pacific/Apia", "2011-12-29T12:00:00Z", "2011-12-29T22:00:00Z"},
      {"ApiaWalkIntoTheSkippedDay", "0 12 * * *", "Pacific/Apia", "2011-12-29T22:00:00Z",
       "cron expression hits a DST gap that does not resolve within 1 hour"},
      {"ApiaAfterTheSkippedDay", "0 12 * * *", "Pacific/Apia", "2011-12-30T10:00:00Z", "2011-12-30T22:00:00Z"},
  };
  // In Berlin a skipped 02:30 moves on to the next day. A fixed minute in the repeated autumn hour
  // fires only in its first pass; '30 2' never fires at 01:30Z, even when starting in the second
  // pass. '* 2 * * *' does keep firing each minute through the second pass. A midnight the zone
  // skips gets no fire that day. Apia's skipped day fails with the gap message.
  expect_fires(cases, "2000-01-01T00:00:00Z");
}

// Near the end of 64-bit nanosecond time the walk reports an error rather than wrapping. A yearly
// fire from 2262-01-01 fails on an invalid date, and a start with a fraction in the last
// representable second fails with overflow. The last whole second still gets its fire one second
// later.
TEST(CronScheduleTest, NextFireAtTheEndOfTime) {
  const std::vector<FireCase> cases = {
      {"NextMonthBeyondRange", "0 0 1 1 *", "UTC", "2262-01-01T00:00:00Z", "invalid calendar date 2262-05-01"},
      {"NextDayBeyondRange", "0 0 * * *", "UTC", "2262-04-11T00:00:00Z", "date overflow walking next-fire computation"},
      {"NextMinuteBeyondRange", "0 * * * *", "UTC", "2262-04-11T23:47:00Z",
       "date overflow walking next-fire computation"},
      {"StartBeyondRange", "* * * * * *", "UTC", "2262-04-11T23:47:15.9Z", "date overflow walking next-fire computation"},
      {"LastWholeSecond", "* * * * * *", "UTC", "2262-04-11T23:47:15Z", "2262-04-11T23:47:16Z"},
      {"LocalMidnightInRange", "0 0 * * *", "Asia/Tokyo", "2262-04-11T12:00:00Z", "2262-04-11T15:00:00Z"},
  };
  expect_fires(cases, "2000-01-01T00:00:00Z");
}

// From instants on the first day that 64-bit nanoseconds hold, whose midnight lies before it.
TEST(CronScheduleTest, NextFireAtTheStartOfTime) {
  // The expected instants follow the offsets these zones had on that date, which are not whole
  // hours. So local midnights and hours land at odd UTC minutes and seconds.
  const std::vector<FireCase> cases = {
      {"FromTheFirstInstant", "* * * * * *", "UTC", "1677-09-21T00:12:43.145224192Z",
       "1677-09-21T00:12:44.145224192Z"},
      {"NextMinute", "* * * * *", "UTC", "1677-09-21T00:12:44Z", "1677-09-21T00:13:00Z"},
      {"NextMidnight", "0 0 * * *", "UTC", "1677-09-21T12:00:00Z", "1677-09-22T00:00:00Z"},
      {"TokyoMidnight", "0 0 * * *", "Asia/Tokyo", "1677-09-21T00:12:44Z", "1677-09-21T14:41:01Z"},
      {"NewYorkWallOnTheDayBefore", "0 * * * *", "America/New_York", "1677-09-21T00:12:44Z",
       "1677-09-21T00:56:02Z"},
      {"Interval", "@every 1h", "UTC", "1677-09-21T12:00:00Z", "1677-09-21T13:00:00Z"},
  };
  expect_fires(cases, "2000-01-01T00:00:00Z");
}

// Interval fires sit on a grid counted from the anchor, after it and before it: 09:20 gives 09:45.
// A start on a fire moves to the next one, and the zone has no effect. A period too long for the
// duration type is refused by next_after, not by parse. A year counts as 365.25 days, so 200y from
// the 2025 anchor lands on 2225-01-03.
TEST(CronScheduleTest, NextFireOfTheIntervalForm) {
  const std::vector<FireCase> cases = {
      {"WithinAPeriod", "@every 15m", "UTC", "2025-01-01T10:20:00Z", "2025-01-01T10:30:00Z"},
      {"OnAFire", "@every 15m", "UTC", "2025-01-01T10:30:00Z", "2025-01-01T10:45:00Z"},
      {"JustBeforeAFire", "@every 15m", "UTC", "2025-01-01T10:29:59.999999999Z", "2025-01-01T10:30:00Z"},
      {"AtTheAnchor", "@every 15m", "UTC", "2025-01-01T10:00:00Z", "2025-01-01T10:15:00Z"},
      {"BeforeTheAnchor", "@every 15m", "UTC", "2025-01-01T09:20:00Z", "2025-01-01T09:45:00Z"},
      {"OnAPeriodBeforeTheAnchor", "@every 15m", "UTC", "2025-01-01T09:30:00Z", "2025-01-01T09:45:00Z"},
      {"LongBeforeTheAnchor", "@every 15m", "UTC", "2024-12-31T10:00:00.5Z", "2024-12-31T10:30:00Z"},
      {"ZoneIgnored", "@every 15m", "Europe/Berlin", "2025-01-01T10:20:00Z", "2025-01-01T10:30:00Z"},
      {"FractionalPeriod", "@every 1500ms", "UTC", "2025-01-01T10:00:02Z", "2025-01-01T10:00:03Z"},
      {"FractionalPeriodAfterFire", "@every 1500ms", "UTC", "2025-01-01T10:00:03Z", "2025-01-01T10:00:04.500Z"},
      {"PeriodTooLong", "@every 300y", "UTC", "2025-01-01T10:20:00Z",
       "invalid duration: Source duration value is out of range for the target type"},
      {"FireBeyondRange", "@every 200y", "UTC", "2250-01-01T00:00:00Z", "date overflow walking next-fire computation"},
      {"LastFireInRange", "@every 200y", "UTC", "2100-01-01T00:00:00Z", "2225-01-03T10:00:00Z"},
  };
  expect_fires(cases, "2025-01-01T10:00:00Z");
}

// Period counts beyond 2^31 are not cut to 32 bits. 2^31 seconds after the 2000 anchor, and about
// three times as far, still give the next whole second.
TEST(CronScheduleTest, IntervalFormCountsBeyondTwoToTheThirtyOnePeriods) {
  const std::vector<FireCase> cases = {
      {"OnePeriodPast", "@every 1s", "UTC", "2068-01-19T03:14:08Z", "2068-01-19T03:14:09Z"},
      {"WithinThePeriod", "@every 1s", "UTC", "2068-01-19T03:14:08.5Z", "2068-01-19T03:14:09Z"},
      {"ThreeTimesOver", "@every 1s", "UTC", "2204-02-26T09:42:24Z", "2204-02-26T09:42:25Z"},
      // 2^31 periods of 1.000001 s plus half a second: the next is period 2^31 + 1, exactly.
      {"SubMillisecondPeriod", "@every 1s1us", "UTC", "2068-01-19T03:49:55.983648Z", "2068-01-19T03:49:56.483649Z"},
  };
  expect_fires(cases, "2000-01-01T00:00:00Z");
}

// A unique wall time keeps its fraction. A repeated wall time gives the earlier pass. A skipped
// one moves an hour later, so Berlin's 02:30 becomes 01:30Z. A gap that does not close within an
// hour, like Apia's skipped day, is an error. The exception is that day's last hour, which lands
// on 2011-12-30T10:00Z, the same instant as the following midnight. A wall time before the range
// fails with overflow.
TEST(CronScheduleTest, ResolvesLocalWallTimes) {
  using std::chrono::local_days;
  using namespace std::chrono_literals;
  struct Case {
    std::string_view name;
    std::string_view tz;
    LocalTime wall;
    std::string_view expected;  // an instant, or the error text
  };
  // Builds the wall time of local midnight on a civil date; cases add hours or milliseconds to it.
  const auto day = [](int y, unsigned m, unsigned d) {
    return LocalTime{local_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}};
  };
  const std::vector<Case> cases = {
      {"Unique", "Europe/Berlin", day(2024, 7, 1) + 12h, "2024-07-01T10:00:00Z"},
      {"UniqueWithFraction", "Europe/Berlin", day(2024, 1, 1) + 500ms, "2023-12-31T23:00:00.500Z"},
      {"RepeatedGivesTheEarlier", "Europe/Berlin", day(2024, 10, 27) + 2h + 30min, "2024-10-27T00:30:00Z"},
      {"SkippedGivesAnHourLater", "Europe/Berlin", day(2024, 3, 31) + 2h + 30min, "2024-03-31T01:30:00Z"},
      {"SkippedMidnight", "America/Sao_Paulo", day(2018, 11, 4), "2018-11-04T03:00:00Z"},
      {"SkippedDay", "Pacific/Apia", day(2011, 12, 30), "cron expression hits a DST gap that does not resolve within 1 hour"},
      {"SkippedDayLastHour", "Pacific/Apia", day(2011, 12, 30) + 23h, "2011-12-30T10:00:00Z"},
      {"DayAfterTheSkip", "Pacific/Apia", day(2011, 12, 31), "2011-12-30T10:00:00Z"},
      {"BeforeTheRange", "Asia/Tokyo", LocalTime::min() + 5h, "date overflow walking next-fire computation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto instant = naive_to_local_dt(zone(c.tz), c.wall);
    if (c.expected.size() > 4 && c.expected[4] == '-') {
      ASSERT_TRUE(instant.has_value()) << instant.error();
      EXPECT_EQ(text_of(*instant), c.expected);
    } else {
      ASSERT_FALSE(instant.has_value()) << text_of(*instant);
      EXPECT_EQ(instant.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
