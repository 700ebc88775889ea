// Checks the calendar walk against a search that knows nothing of it: over zones whose offset is
// fixed from 2000 to 2100, the next fire of a random dense expression is the first later whole
// second whose wall time every field allows, found by scanning day after day and second after
// second.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "agent_runtime/schedule/cron_schedule.hpp"
#include "support/instants.hpp"

namespace agent_runtime::schedule {
namespace {

using test_support::at;
using test_support::text_of;
using test_support::zone;

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kWindowDays = 1'464;

struct FixedZone {
  std::string_view name;
  std::int64_t offset_seconds;
};

const std::vector<FixedZone> kFixedZones = {
    {"UTC", 0},
    {"Asia/Tokyo", 9 * 3'600},
    {"Asia/Kolkata", 5 * 3'600 + 30 * 60},
    {"Asia/Kathmandu", 5 * 3'600 + 45 * 60},
    {"America/Panama", -5 * 3'600},
    {"Pacific/Kiritimati", 14 * 3'600},
    {"Etc/GMT+11", -11 * 3'600},
};

// One field's allowed values, drawn at random and written in one of the forms the reader takes.
struct RandomField {
  std::vector<bool> allowed;  // indexed by value
  std::string text;
};

class ExpressionMaker {
 public:
  explicit ExpressionMaker(std::uint64_t seed) : random_(seed) {}

  RandomField field(unsigned lower, unsigned upper, bool months, bool weekdays) {
    RandomField f;
    f.allowed.assign(upper + 1, false);
    if (chance(0.3)) {
      for (unsigned v = lower; v <= upper; ++v) f.allowed[v] = true;
      f.text = "*";
      return f;
    }
    const double density = std::uniform_real_distribution<double>(0.3, 0.95)(random_);
    bool any = false;
    for (unsigned v = lower; v <= upper; ++v) {
      f.allowed[v] = chance(density);
      any = any || f.allowed[v];
    }
    if (!any) f.allowed[std::uniform_int_distribution<unsigned>(lower, upper)(random_)] = true;
    // Runs of consecutive values are written as ranges half of the time.
    for (unsigned v = lower; v <= upper; ++v) {
      if (!f.allowed[v]) continue;
      unsigned end = v;
      while (end + 1 <= upper && f.allowed[end + 1]) ++end;
      if (!f.text.empty()) f.text += ",";
      if (end > v && chance(0.5)) {
        f.text += value_text(v, months, weekdays) + "-" + value_text(end, months, weekdays);
        v = end;
      } else {
        f.text += value_text(v, months, weekdays);
      }
    }
    return f;
  }

  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

  std::int64_t between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }

 private:
  std::string value_text(unsigned v, bool months, bool weekdays) {
    static const char* const kMonths[] = {"", "jan", "Feb", "MAR", "apr", "May", "jun",
                                          "JUL", "aug", "Sep", "oct", "NOV", "dec"};
    static const char* const kWeekdays[] = {"sun", "Mon", "TUE", "wed", "Thu", "fri", "SAT"};
    if (months && chance(0.3)) return kMonths[v];
    if (weekdays && chance(0.3)) return kWeekdays[v];
    if (weekdays && v == 0 && chance(0.5)) return "7";
    return std::to_string(v);
  }

  std::mt19937_64 random_;
};

struct Expression {
  std::string text;
  RandomField seconds;
  RandomField minutes;
  RandomField hours;
  RandomField days_of_month;
  RandomField months;
  RandomField days_of_week;
};

bool full(const RandomField& f, unsigned lower, unsigned upper) {
  for (unsigned v = lower; v <= upper; ++v) {
    if (!f.allowed[v]) return false;
  }
  return true;
}

// The first whole second at or after `start_seconds` (UTC) whose wall time under the fixed
// offset the expression allows, searched up to the window's end; nothing when none lies there.
std::optional<std::int64_t> brute_force(const Expression& e, std::int64_t start_seconds, std::int64_t offset) {
  const bool either_day = !full(e.days_of_month, 1, 31) && !full(e.days_of_week, 0, 6);
  const std::int64_t limit = start_seconds + kWindowDays * kDay;
  const std::int64_t start_wall = start_seconds + offset;
  std::int64_t day = start_wall / kDay;
  for (std::int64_t wall_day_start = day * kDay; wall_day_start - offset < limit; ++day, wall_day_start += kDay) {
    const std::chrono::sys_days date{std::chrono::days{day}};
    const std::chrono::year_month_day ymd{date};
    const unsigned month = static_cast<unsigned>(ymd.month());
    const unsigned month_day = static_cast<unsigned>(ymd.day());
    const unsigned weekday = std::chrono::weekday{date}.c_encoding();
    if (!e.months.allowed[month]) continue;
    const bool by_month_day = e.days_of_month.allowed[month_day];
    const bool by_weekday = e.days_of_week.allowed[weekday];
    if (either_day ? !(by_month_day || by_weekday) : !(by_month_day && by_weekday)) continue;
    for (std::int64_t s = std::max<std::int64_t>(0, start_wall - wall_day_start); s < kDay; ++s) {
      if (e.hours.allowed[s / 3'600] && e.minutes.allowed[s / 60 % 60] && e.seconds.allowed[s % 60]) {
        const std::int64_t instant = wall_day_start + s - offset;
        if (instant >= limit) return std::nullopt;
        return instant;
      }
    }
  }
  return std::nullopt;
}

Expression random_expression(ExpressionMaker& maker) {
  Expression e;
  const bool six = maker.chance(0.5);
  if (six) {
    e.seconds = maker.field(0, 59, false, false);
  } else {
    e.seconds.allowed.assign(60, false);
    e.seconds.allowed[0] = true;
  }
  e.minutes = maker.field(0, 59, false, false);
  e.hours = maker.field(0, 23, false, false);
  e.days_of_month = maker.field(1, 31, false, false);
  e.months = maker.field(1, 12, true, false);
  e.days_of_week = maker.field(0, 6, false, true);
  e.text = (six ? e.seconds.text + " " : "") + e.minutes.text + " " + e.hours.text + " " + e.days_of_month.text + " " +
           e.months.text + " " + e.days_of_week.text;
  return e;
}

TEST(CalendarWalkTest, MatchesABruteForceSearchInFixedOffsetZones) {
  ExpressionMaker maker(0x5eed2025);
  const std::int64_t from = at("2000-01-01T00:00:00Z").time_since_epoch().count() / 1'000'000'000;
  const std::int64_t to = at("2100-01-01T00:00:00Z").time_since_epoch().count() / 1'000'000'000;
  int matched = 0;
  for (int i = 0; i < 3'000; ++i) {
    const Expression e = random_expression(maker);
    const FixedZone& fixed = kFixedZones[static_cast<std::size_t>(maker.between(0, kFixedZones.size() - 1))];
    const std::int64_t after_seconds = maker.between(from, to - 1);
    const Timestamp after{std::chrono::seconds{after_seconds}};
    SCOPED_TRACE(e.text + " in " + std::string(fixed.name) + " after " + text_of(after));

    const auto schedule = CronSchedule::parse(e.text);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const TimeZone tz = zone(fixed.name);
    const auto expected = brute_force(e, after_seconds + 1, fixed.offset_seconds);
    const auto next = schedule->next_after(after, tz, after);
    if (!expected) {
      ASSERT_FALSE(next.has_value()) << text_of(*next);
      EXPECT_EQ(next.error(), "cron expression has no matching window within 4 years");
      continue;
    }
    ASSERT_TRUE(next.has_value()) << next.error();
    const Timestamp want{std::chrono::seconds{*expected}};
    ASSERT_EQ(text_of(*next), text_of(want));
    ++matched;

    // With a fraction of a second the walk finds the same second; the fraction stays unless a day
    // or month step set the time to midnight.
    const std::chrono::nanoseconds fraction{maker.between(1, 999'999'999)};
    const auto fractional = schedule->next_after(after + fraction, tz, after);
    ASSERT_TRUE(fractional.has_value()) << fractional.error();
    EXPECT_TRUE(*fractional == want || *fractional == want + fraction) << text_of(*fractional);
  }
  // Dense expressions nearly always fire within the window.
  EXPECT_GT(matched, 2'500);
}

// Around clock changes (including half-hour ones, and changes at midnight) the walk always ends:
// with an instant later than the one given whose wall time the expression allows, or with one of
// its two messages.
TEST(CalendarWalkTest, KeepsItsPromisesAroundClockChanges) {
  const std::vector<std::string_view> zones = {"Europe/Berlin",   "America/Sao_Paulo", "Australia/Lord_Howe",
                                               "America/Havana",  "America/New_York",  "Pacific/Chatham",
                                               "Pacific/Apia"};
  ExpressionMaker maker(0xc10c);
  int fired = 0;
  for (int i = 0; i < 3'000; ++i) {
    const Expression e = random_expression(maker);
    const std::string_view name = zones[static_cast<std::size_t>(maker.between(0, zones.size() - 1))];
    const TimeZone tz = zone(name);
    // A random instant within two hours of a clock change between 2000 and 2036.
    const Timestamp somewhen = at("2000-01-01T00:00:00Z") + std::chrono::seconds{maker.between(0, 36LL * 365 * kDay)};
    const auto info = tz.zone().get_info(std::chrono::floor<std::chrono::seconds>(somewhen));
    // The zone's changes nearest to that instant; the ends of its data lie beyond the range of
    // instants and are not taken.
    const auto first = std::chrono::sys_days{std::chrono::year{1990} / 1 / 1};
    const auto last = std::chrono::sys_days{std::chrono::year{2040} / 1 / 1};
    const bool begin_usable = info.begin > first;
    const bool end_usable = info.end < last;
    Timestamp change = somewhen;
    if (begin_usable && (!end_usable || maker.chance(0.5))) {
      change = Timestamp{info.begin};
    } else if (end_usable) {
      change = Timestamp{info.end};
    }
    const Timestamp after = change + std::chrono::seconds{maker.between(-2 * 3'600, 2 * 3'600)} +
                            std::chrono::nanoseconds{maker.chance(0.5) ? maker.between(0, 999'999'999) : 0};
    SCOPED_TRACE(e.text + " in " + std::string(name) + " after " + text_of(after));

    const auto schedule = CronSchedule::parse(e.text);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const auto next = schedule->next_after(after, tz, after);
    if (!next) {
      EXPECT_TRUE(next.error() == "cron expression has no matching window within 4 years" ||
                  next.error() == "cron expression hits a DST gap that does not resolve within 1 hour")
          << next.error();
      continue;
    }
    ++fired;
    ASSERT_GT(*next, after) << text_of(*next);
    const auto offset = tz.zone().get_info(std::chrono::floor<std::chrono::seconds>(*next)).offset;
    const auto wall = std::chrono::floor<std::chrono::seconds>(*next) + offset;
    const auto wall_day = std::chrono::floor<std::chrono::days>(wall);
    const std::chrono::year_month_day ymd{wall_day};
    const std::int64_t s = (wall - wall_day).count();
    const bool either_day = !full(e.days_of_month, 1, 31) && !full(e.days_of_week, 0, 6);
    const bool by_month_day = e.days_of_month.allowed[static_cast<unsigned>(ymd.day())];
    const bool by_weekday = e.days_of_week.allowed[std::chrono::weekday{wall_day}.c_encoding()];
    EXPECT_TRUE(e.months.allowed[static_cast<unsigned>(ymd.month())]) << text_of(*next);
    EXPECT_TRUE(either_day ? (by_month_day || by_weekday) : (by_month_day && by_weekday)) << text_of(*next);
    EXPECT_TRUE(e.hours.allowed[s / 3'600] && e.minutes.allowed[s / 60 % 60] && e.seconds.allowed[s % 60])
        << text_of(*next);
  }
  EXPECT_GT(fired, 2'500);
}

}  // namespace
}  // namespace agent_runtime::schedule
