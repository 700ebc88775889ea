/*
 * Tests parse_duration, which sums runs of a number and a unit, with optional spaces, into whole
 * seconds plus nanoseconds. The tests cover each unit in kDurationUnits, nanosecond carry into
 * seconds, the 64-bit seconds limit, and the exact message for each refusal.
 */
#include "agent_runtime/schedule/duration.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::schedule {
namespace {

// Units are case-sensitive: "1m" is 60 seconds and "1M" is a month of 2,630,016 seconds.
// Nanoseconds carry, so 999,999,999ns plus 1ns is 1s 0ns. The last case is 18446744073709551614s
// plus 999ms plus 1000ms; the carry lands exactly on the largest seconds value with 999ms left
// over.
TEST(DurationTest, ReadsRunsOfNumbersAndUnits) {
  struct Case {
    std::string_view text;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
  };
  const std::vector<Case> cases = {
      {"90s", 90, 0},
      {"1h30m", 5'400, 0},
      {"2 days", 172'800, 0},
      {"1 week 2 days", 777'600, 0},
      {"  5m  ", 300, 0},
      {"1m", 60, 0},
      {"1M", 2'630'016, 0},
      {"2 months", 5'260'032, 0},
      {"1y", 31'557'600, 0},
      {"1500ms", 1, 500'000'000},
      {"1s1us", 1, 1'000},
      {"3ns", 0, 3},
      {"999999999ns 1ns", 1, 0},
      {"1000000000ns", 1, 0},
      {"007s", 7, 0},
      {"0s", 0, 0},
      {"18446744073709551615ns", 18'446'744'073, 709'551'615},
      {"18446744073709551615s", 18'446'744'073'709'551'615ULL, 0},
      {"18446744073709551614s 999ms 1000ms", 18'446'744'073'709'551'615ULL, 999'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->seconds, c.seconds);
    EXPECT_EQ(d->nanoseconds, c.nanoseconds);
  }
}

// Checks that each unit name appears only once and that one of it parses to that unit's own
// length.
TEST(DurationTest, EveryUnitNameReadsAsItsLength) {
  std::set<std::string_view> names;
  for (const auto& unit : kDurationUnits) {
    SCOPED_TRACE(unit.name);
    EXPECT_TRUE(names.insert(unit.name).second) << "listed twice";
    const auto d = parse_duration("1" + std::string(unit.name));
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, (Duration{unit.seconds, unit.nanoseconds}));
  }
  // Months of 30.44 days and years of 365.25 days.
  EXPECT_EQ(parse_duration("100 months")->seconds, 3'044 * 86'400);
  EXPECT_EQ(parse_duration("4 years")->seconds, 1'461 * 86'400);
}

// Each message quotes the text from the point where reading stopped. "1.5h" fails after '1'
// because '.' is not a unit, and only unknown units append the list of names.
// "307445734561825861m" is 18446744073709551660 seconds, just past the 64-bit maximum, and the
// last case overflows only through the millisecond carry.
TEST(DurationTest, RefusesWithItsMessage) {
  const std::string units = "; units are ns, us, ms, s, m, h, d, w, M, y and their long names";
  struct Case {
    std::string_view text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "duration is empty"},
      {" \t ", "duration is empty"},
      {"m", "expected a number at 'm'"},
      {"-5s", "expected a number at '-5s'"},
      {"5s,3m", "expected a number at ',3m'"},
      {"5", "missing time unit after '5'"},
      {"5 ", "missing time unit after '5'"},
      {"1.5h", "missing time unit after '1'"},
      {"5m30", "missing time unit after '30'"},
      {"5x", "unknown time unit 'x'" + units},
      {"5 MS", "unknown time unit 'MS'" + units},
      {"5 Days", "unknown time unit 'Days'" + units},
      {"18446744073709551616s", "duration is too large"},
      {"99999999999999999999999ns", "duration is too large"},
      {"307445734561825861m", "duration is too large"},
      {"18446744073709551615s 1s", "duration is too large"},
      {"18446744073709551615s 1000ms", "duration is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = parse_duration(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.error);
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
