/*
 * Checks RFC 3339 reading and writing of Timestamp, nanoseconds since the epoch held in 64 bits.
 * format_rfc3339 takes a fraction style and a UTC mark. parse_rfc3339 returns either a Timestamp
 * or one of four fixed error texts. format_in_message writes the form used inside messages. Test
 * inputs are turned into Timestamps through the support helper at, and reading back what was
 * written must give the same instant.
 */
#include "agent_proto/time/timestamp.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/timestamps.hpp"

namespace agent_proto::time {
namespace {

using std::chrono::nanoseconds;

using test_support::at;

// millis_z always writes three digits and cuts extra digits without rounding, so .999999999 gives
// .999. nonzero_z writes no fraction for whole seconds, and otherwise the shortest of 3, 6 or 9
// digits that holds it: .12 gives .120, .123456 keeps six digits, and .000000001 needs nine.
TEST(TimestampTest, WritesEachShape) {
  struct Case {
    std::string_view input;
    std::string_view millis_z;
    std::string_view nonzero_z;
    std::string_view nonzero_plus;
  };
  const std::vector<Case> cases = {
      {"2025-03-01T09:15:02Z", "2025-03-01T09:15:02.000Z", "2025-03-01T09:15:02Z", "2025-03-01T09:15:02+00:00"},
      {"2025-03-01T09:15:02.12Z", "2025-03-01T09:15:02.120Z", "2025-03-01T09:15:02.120Z",
       "2025-03-01T09:15:02.120+00:00"},
      {"2025-03-01T09:15:02.123456Z", "2025-03-01T09:15:02.123Z", "2025-03-01T09:15:02.123456Z",
       "2025-03-01T09:15:02.123456+00:00"},
      {"2025-03-01T09:15:02.000000001Z", "2025-03-01T09:15:02.000Z", "2025-03-01T09:15:02.000000001Z",
       "2025-03-01T09:15:02.000000001+00:00"},
      {"2025-03-01T09:15:02.999999999Z", "2025-03-01T09:15:02.999Z", "2025-03-01T09:15:02.999999999Z",
       "2025-03-01T09:15:02.999999999+00:00"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500Z",
       "1969-12-31T23:59:59.500+00:00"},
      {"2028-02-29T00:00:00Z", "2028-02-29T00:00:00.000Z", "2028-02-29T00:00:00Z", "2028-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Timestamp t = at(c.input);
    EXPECT_EQ(format_rfc3339(t, Fraction::milliseconds, UtcMark::z), c.millis_z);
    EXPECT_EQ(format_rfc3339(t, Fraction::when_nonzero, UtcMark::z), c.nonzero_z);
    EXPECT_EQ(format_rfc3339(t, Fraction::when_nonzero, UtcMark::plus_zero), c.nonzero_plus);
    // Reading the "+00:00" form back must give the very same instant for every case.
    EXPECT_EQ(at(format_rfc3339(t, Fraction::when_nonzero, UtcMark::plus_zero)), t);
  }
}

TEST(TimestampTest, ReadsOffsetsSeparatorsAndLongFractions) {
  // The offset is subtracted to reach UTC: 09:15:02+02:00 and 02:15:02-05:00 both equal 07:15:02Z.
  // Lower-case t and z, and a space separator, are accepted.
  const Timestamp utc = at("2025-03-01T07:15:02Z");
  EXPECT_EQ(at("2025-03-01T09:15:02+02:00"), utc);
  EXPECT_EQ(at("2025-03-01T02:15:02-05:00"), utc);
  EXPECT_EQ(at("2025-03-01t07:15:02z"), utc);
  EXPECT_EQ(at("2025-03-01 07:15:02Z"), utc);
  // Fraction digits past the ninth are dropped, not rounded: .1234567891234 reads as 123456789 ns.
  EXPECT_EQ(at("2025-03-01T07:15:02.1234567891234Z"), utc + nanoseconds{123456789});
  // An offset can move the date back across midnight: 00:30+01:00 on March 1 is 23:30 on February
  // 28 in UTC.
  EXPECT_EQ(at("2025-03-01T00:30:00+01:00"), at("2025-02-28T23:30:00Z"));
}

// Each failure maps to one of four texts. Running out of input gives "premature end of input", and
// a wrong character gives "input contains invalid characters". Impossible fields and instants
// outside the 64-bit range give "input is out of range", and anything after the zone gives
// "trailing input".
TEST(TimestampTest, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01T09:15:02", "premature end of input"},
      {"2025-03-01T09:15:02.", "premature end of input"},
      {"2025-03-01T09:15:02+02", "premature end of input"},
      {"yesterday", "input contains invalid characters"},
      {"2025-03-01X09:15:02Z", "input contains invalid characters"},
      {"2025-03-01T09:15:02.Z", "input contains invalid characters"},
      {"2025-03-01T09:15:02 UTC", "input contains invalid characters"},
      {"2025-3-01T09:15:02Z", "input contains invalid characters"},
      {"2025-02-29T00:00:00Z", "input is out of range"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-01-01T24:00:00Z", "input is out of range"},
      {"2025-01-01T23:60:00Z", "input is out of range"},
      {"2025-01-01T23:59:60Z", "input is out of range"},
      {"2025-01-01T00:00:00+24:00", "input is out of range"},
      {"1600-01-01T00:00:00Z", "input is out of range"},
      {"2300-01-01T00:00:00Z", "input is out of range"},
      {"1677-09-21T00:12:43.145224191Z", "input is out of range"},
      {"1677-09-21T00:12:44+00:01", "input is out of range"},
      {"2262-04-11T23:47:16.854775808Z", "input is out of range"},
      {"2262-04-11T23:46:17-00:01", "input is out of range"},
      {"2025-01-01T00:00:00Zx", "trailing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
  }
}

// The first and the last instant that 64-bit nanoseconds hold, and whole times on their days
// (a session file created on 1677-09-21 is read and written again).
TEST(TimestampTest, WritesAndReadsBothEndsOfTheRange) {
  using namespace std::chrono_literals;
  // text is the when_nonzero form with Z, millis the three-digit form, and in_message what
  // format_in_message writes.
  struct Case {
    std::string_view name;
    Timestamp instant;
    std::string_view text;
    std::string_view millis;
    std::string_view in_message;
  };
  // The first instant ends in .145224192 seconds, so adding 854775808 ns reaches 00:12:44 exactly.
  // The last ends in .854775807, so subtracting 23:47:16.854775807 gives midnight on its day.
  const std::vector<Case> cases = {
      {"FirstInstant", Timestamp::min(), "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145Z",
       "1677-09-21 00:12:43.145224192 UTC"},
      {"FirstWholeSecond", Timestamp::min() + 854'775'808ns, "1677-09-21T00:12:44Z", "1677-09-21T00:12:44.000Z",
       "1677-09-21 00:12:44 UTC"},
      {"FirstDayNoon", Timestamp::min() + 11h + 47min + 16s + 854'775'808ns, "1677-09-21T12:00:00Z",
       "1677-09-21T12:00:00.000Z", "1677-09-21 12:00:00 UTC"},
      {"LastDayMidnight", Timestamp::max() - 23h - 47min - 16s - 854'775'807ns, "2262-04-11T00:00:00Z",
       "2262-04-11T00:00:00.000Z", "2262-04-11 00:00:00 UTC"},
      {"LastInstant", Timestamp::max(), "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854Z",
       "2262-04-11 23:47:16.854775807 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339(c.instant, Fraction::when_nonzero, UtcMark::z), c.text);
    EXPECT_EQ(format_rfc3339(c.instant, Fraction::milliseconds, UtcMark::z), c.millis);
    // The message form uses a space separator and a " UTC" suffix, with the same fraction rule as
    // when_nonzero.
    EXPECT_EQ(format_in_message(c.instant), c.in_message);
    auto read = parse_rfc3339(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.instant);
  }
}

// floor and ceil to whole seconds give the last and first whole second that stay inside the range.
// One nanosecond before the epoch tests a negative count with a nine-digit fraction.
TEST(TimestampTest, EveryInstantOfTheRangeReadsBackAndNoneBeyond) {
  struct Case {
    std::string_view name;
    Timestamp t;
  };
  const std::vector<Case> cases = {
      {"Last", Timestamp::max()},
      {"LastWholeSecond", std::chrono::floor<std::chrono::seconds>(Timestamp::max())},
      {"First", Timestamp::min()},
      {"FirstWholeSecond", std::chrono::ceil<std::chrono::seconds>(Timestamp::min())},
      {"JustBeforeTheEpoch", Timestamp{nanoseconds{-1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = format_rfc3339(c.t, Fraction::when_nonzero, UtcMark::plus_zero);
    const auto read = parse_rfc3339(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, c.t) << text;
  }
  // The range is checked after the offset is applied: 01:47:16.854775807+02:00 on April 12 is the
  // last instant, so it is accepted.
  EXPECT_EQ(at("2262-04-12T01:47:16.854775807+02:00"), Timestamp::max()) << "an offset that brings it into the range";
  EXPECT_EQ(format_rfc3339(Timestamp::max(), Fraction::when_nonzero, UtcMark::z), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(format_rfc3339(Timestamp::min(), Fraction::when_nonzero, UtcMark::z), "1677-09-21T00:12:43.145224192Z");
  // Each of these lies one step past the range, either directly or after its offset is applied,
  // and must be refused.
  for (const std::string_view beyond : {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:17Z",
                                        "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:42Z",
                                        "2262-04-12T01:47:17+02:00"}) {
    SCOPED_TRACE(beyond);
    const auto read = parse_rfc3339(beyond);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "input is out of range");
  }
}

TEST(TimestampTest, WritesTimesInsideMessages) {
  EXPECT_EQ(format_in_message(at("2025-03-01T09:15:02Z")), "2025-03-01 09:15:02 UTC");
  // A nonzero fraction in the message form gets three digits here, so .5 is written as .500.
  EXPECT_EQ(format_in_message(at("2025-03-01T09:15:02.5Z")), "2025-03-01 09:15:02.500 UTC");
}

}  // namespace
}  // namespace agent_proto::time
