/*
 * These tests cover EventPattern::compile and matches. A pattern compiles into Literal and
 * AnySegment segments plus a flag for a final **, which is not stored as a segment. A bad pattern
 * gives EventBusConfigInvalid, and its message names the first fault found from the left. Matching
 * compares the name segment by segment and is case-sensitive; * takes exactly one segment and a
 * final ** takes zero or more.
 */
#include "agent_runtime/outbound_bus/event_pattern.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::outbound_bus {
namespace {

using agent_proto::FrameworkErrorCode;
using Literal = PatternSegment::Literal;
using AnySegment = PatternSegment::AnySegment;

// A compile error fails the current test, but a default EventPattern is still returned so the
// caller can go on.
EventPattern compiled(std::string_view pattern) {
  auto result = EventPattern::compile(pattern);
  EXPECT_TRUE(result.has_value()) << pattern << ": " << result.error().message;
  return result.value_or(EventPattern{});
}

TEST(EventPatternTest, CompilesSegmentsAndAFinalDoubleStar) {
  struct Case {
    std::string_view pattern;
    EventPattern expected;
  };
  // "orders.*.**" becomes two segments with the flag set, and "**" alone becomes no segments with
  // the flag set.
  const std::vector<Case> cases = {
      {"orders.created", {{Literal{"orders"}, Literal{"created"}}, false}},
      {"orders.*", {{Literal{"orders"}, AnySegment{}}, false}},
      {"*", {{AnySegment{}}, false}},
      {"orders.**", {{Literal{"orders"}}, true}},
      {"orders.*.**", {{Literal{"orders"}, AnySegment{}}, true}},
      {"**", {{}, true}},
      {"a-b_C.9", {{Literal{"a-b_C"}, Literal{"9"}}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(compiled(c.pattern), c.expected);
  }
}

// The first segment that fails, read from the left, decides the error.
TEST(EventPatternTest, RefusesBadPatternsWithTheFirstFault) {
  struct Case {
    std::string_view pattern;
    std::string_view message;
  };
  // The order of checks shows here: "a..**" reports the empty segment rather than the misplaced
  // **, and "**.a." reports the misplaced ** before it reaches the empty last segment. A * mixed
  // with other characters in one segment, or ***, counts as an illegal character.
  const std::vector<Case> cases = {
      {"", "subscriber pattern is empty"},
      {"a..b", "subscriber pattern has empty segment"},
      {"a.", "subscriber pattern has empty segment"},
      {".", "subscriber pattern has empty segment"},
      {"a..**", "subscriber pattern has empty segment"},
      {"a..**.b", "subscriber pattern has empty segment"},
      {"**.orders", "`**` is only allowed as the final pattern segment"},
      {"a.**.b", "`**` is only allowed as the final pattern segment"},
      {"**.**", "`**` is only allowed as the final pattern segment"},
      {"**.a.", "`**` is only allowed as the final pattern segment"},
      {"a.***", "subscriber pattern segment contains illegal character"},
      {"a*", "subscriber pattern segment contains illegal character"},
      {"*b", "subscriber pattern segment contains illegal character"},
      {"a**", "subscriber pattern segment contains illegal character"},
      {"x.*y", "subscriber pattern segment contains illegal character"},
      {"orders/created", "subscriber pattern segment contains illegal character"},
      {"caf\xC3\xA9.*", "subscriber pattern segment contains illegal character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto result = EventPattern::compile(c.pattern);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::EventBusConfigInvalid);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().details.has_value());
    EXPECT_FALSE(result.error().retryable);
  }
}

// ** matches every name, even the empty one and names with empty parts. orders.** matches "orders"
// itself because ** may take no segments, while orders.*.** needs at least one segment after
// orders.
TEST(EventPatternTest, MatchesAsTheBusReliesOn) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string_view> matching;
    std::vector<std::string_view> not_matching;
  };
  const std::vector<Case> cases = {
      {"orders.created", {"orders.created"}, {"orders", "orders.created.eu", "Orders.created"}},
      {"orders.*", {"orders.created", "orders.paid"}, {"orders", "orders.created.eu"}},
      {"*", {"ping"}, {"a.b"}},
      {"*.created", {"orders.created", "users.created"}, {"created", "a.b.created"}},
      {"orders.**", {"orders", "orders.created", "orders.created.eu"}, {"order", "users.created"}},
      {"orders.*.**", {"orders.created", "orders.created.eu"}, {"orders"}},
      {"**", {"a", "a.b.c", "", "a..b", "."}, {}},
      {"Orders.*", {"Orders.x"}, {"orders.created"}},
      // Names are not validated: "*" accepts an empty part.
      {"a.*", {"a."}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const EventPattern pattern = compiled(c.pattern);
    for (const std::string_view name : c.matching) EXPECT_TRUE(pattern.matches(name)) << name;
    for (const std::string_view name : c.not_matching) EXPECT_FALSE(pattern.matches(name)) << name;
  }
}

}  // namespace
}  // namespace agent_runtime::outbound_bus
