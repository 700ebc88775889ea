/*
 * Checks the SQL timestamp helpers. format_ts writes a UTC instant with "+00:00", and in these
 * cases a fraction of 3, 6 or 9 digits as the nanoseconds need, or none. parse_ts reads each
 * written form back to the same instant and reads any offset as UTC. It refuses text that is not
 * RFC 3339 with a non-retryable invariant violation carrying the text.
 */
#include "sql/timestamps.hpp"

#include <chrono>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_storage::sql {
namespace {

using namespace std::chrono;
using agent_proto::time::Timestamp;

// Builds an instant on 2025-03-04 UTC; for example, at_hms(5, 6, 7, milliseconds(250)) is
// 05:06:07.250.
Timestamp at_hms(int h, int m, int s, nanoseconds fraction = nanoseconds(0)) {
  return sys_days(year(2025) / March / 4) + hours(h) + minutes(m) + seconds(s) + fraction;
}

TEST(TimestampsTest, WritesTheStoredShape) {
  struct Case {
    Timestamp t;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {at_hms(5, 6, 7), "2025-03-04T05:06:07+00:00"},
      {at_hms(5, 6, 7, milliseconds(250)), "2025-03-04T05:06:07.250+00:00"},
      {at_hms(5, 6, 7, microseconds(250)), "2025-03-04T05:06:07.000250+00:00"},
      {at_hms(5, 6, 7, nanoseconds(123456789)), "2025-03-04T05:06:07.123456789+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_ts(c.t), c.text);
    auto back = parse_ts(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.t);
  }
}

TEST(TimestampsTest, ReadsAnyOffsetAsUtc) {
  auto z = parse_ts("2025-03-04T05:06:07Z");
  auto plus_two = parse_ts("2025-03-04T07:06:07+02:00");
  ASSERT_TRUE(z.has_value() && plus_two.has_value());
  EXPECT_EQ(*z, *plus_two);
  auto noon = parse_ts("2025-03-04T12:00:00+02:00");
  ASSERT_TRUE(noon.has_value());
  // 12:00 at +02:00 is 10:00 UTC, so parsing subtracts the offset.
  EXPECT_EQ(*noon, at_hms(10, 0, 0));
}

TEST(TimestampsTest, RefusesTextThatIsNotRfc3339) {
  for (std::string_view text : {"yesterday", "2025-03-04", ""}) {
    SCOPED_TRACE(text);
    auto parsed = parse_ts(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().code, error::StorageErrorCode::InvariantViolation);
    EXPECT_EQ(parsed.error().message, "timestamp column is not RFC3339");
    EXPECT_EQ(parsed.error().details.at("value"), text);
    EXPECT_FALSE(parsed.error().retryable);
  }
}

}  // namespace
}  // namespace agent_storage::sql
