/*
 * These tests cover validate_event_name. A valid name is one or more dot-separated segments of
 * ASCII letters, digits, underscores and hyphens, and upper case is allowed. Any other name is
 * refused with EventBusConfigInvalid, no details and retryable false.
 */
#include "agent_runtime/outbound_bus/event_name.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::outbound_bus {
namespace {

using agent_proto::FrameworkErrorCode;

TEST(EventNameTest, AcceptsDottedNamesOfLettersDigitsUnderscoresAndHyphens) {
  for (const std::string_view name : {"ping", "approval_required", "a-b_C.9", "orders.created.eu", "A.B"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(validate_event_name(name).has_value());
  }
}

// Only the empty name has its own message. Empty segments from leading, trailing or doubled dots
// share the illegal-character message with spaces, slashes, colons, wildcards, non-ASCII bytes and
// NUL.
TEST(EventNameTest, RefusesEmptyNamesEmptySegmentsAndOtherCharacters) {
  struct Case {
    std::string name;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"", "event name is empty"},
      {".", "event name segment contains illegal character"},
      {"a.", "event name segment contains illegal character"},
      {".a", "event name segment contains illegal character"},
      {"a..b", "event name segment contains illegal character"},
      {"a.b c", "event name segment contains illegal character"},
      {"a/b", "event name segment contains illegal character"},
      {"a:b", "event name segment contains illegal character"},
      {"a.*", "event name segment contains illegal character"},
      {"caf\xC3\xA9", "event name segment contains illegal character"},  // a non-ASCII letter
      {std::string("a\0b", 3), "event name segment contains illegal character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_event_name(c.name);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::EventBusConfigInvalid);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().details.has_value());
    EXPECT_FALSE(result.error().retryable);
  }
}

}  // namespace
}  // namespace agent_runtime::outbound_bus
