/*
 * Tests EventCategory. All twelve texts must round-trip, and reading must work from the buffered
 * sources, which accept either a string or a one-key object. Refusals must carry exact messages,
 * and event_topic must build its topic from the CamelCase name and the event type.
 */
#include "agent_proto/types/event_category.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

[[maybe_unused]] static void PrintTo(EventCategory category, std::ostream* os) { *os << encoding::text_of(category); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_written_and_read_as_text;

// Holds the tail of the unknown-variant message, listing every category in declaration order.
constexpr std::string_view kCategories =
    "expected one of `agent`, `dag`, `extension`, `budget`, `session`, `skill`, `registry`, `webhook`, "
    "`outbound_bus`, `schedule`, `sandbox`, `conversation`";

TEST(EventCategoryTest, WritesAndReadsEachText) {
  expect_written_and_read_as_text<EventCategory>({
      {EventCategory::agent, "agent"},
      {EventCategory::dag, "dag"},
      {EventCategory::extension, "extension"},
      {EventCategory::budget, "budget"},
      {EventCategory::session, "session"},
      {EventCategory::skill, "skill"},
      {EventCategory::registry, "registry"},
      {EventCategory::webhook, "webhook"},
      {EventCategory::outbound_bus, "outbound_bus"},
      {EventCategory::schedule, "schedule"},
      {EventCategory::sandbox, "sandbox"},
      {EventCategory::conversation, "conversation"},
  });
}

// The buffered_text source takes the quoted string. The buffered source also takes a one-key
// object whose value is null.
TEST(EventCategoryTest, ReadsFromBufferedContent) {
  auto from_buffered = test_support::read_from<EventCategory>(Source::buffered_text, R"("outbound_bus")");
  ASSERT_TRUE(from_buffered.has_value()) << from_buffered.error().text();
  EXPECT_EQ(*from_buffered, EventCategory::outbound_bus);
  auto one_key = test_support::read_from<EventCategory>(Source::buffered, R"({"dag":null})");
  ASSERT_TRUE(one_key.has_value()) << one_key.error().text();
  EXPECT_EQ(*one_key, EventCategory::dag);
}

// Errors from the buffered sources carry no line or column. The hyphenated spelling and the
// CamelCase spelling are both refused. The integer message shows that a string or a map is the
// only form accepted.
TEST(EventCategoryTest, RefusesOtherTexts) {
  expect_refused<EventCategory>({
      {"CamelCaseName", Source::buffered_text, R"("OutboundBus")", "unknown variant `OutboundBus`, " + std::string(kCategories)},
      {"Hyphenated", Source::buffered, R"("outbound-bus")", "unknown variant `outbound-bus`, " + std::string(kCategories)},
      {"Integer", Source::buffered, "1", "invalid type: integer `1`, expected string or map"},
  });
}

// A topic is the lower-cased CamelCase name, a dot, and the lower-cased event type. For example,
// OutboundBus and flushed give outboundbus.flushed. An empty type leaves a trailing dot,
// underscores are kept, and non-ASCII capitals such as Ü and Ä are lower-cased too.
TEST(EventCategoryTest, TopicIsCamelCaseNameAndEventTypeLowerCased) {
  struct Case {
    EventCategory category;
    std::string_view camel_case;
    std::string_view event_type;
    std::string_view topic;
  };
  const std::vector<Case> cases = {
      {EventCategory::outbound_bus, "OutboundBus", "flushed", "outboundbus.flushed"},
      {EventCategory::dag, "Dag", "node_started", "dag.node_started"},
      {EventCategory::agent, "Agent", "Spawned", "agent.spawned"},
      {EventCategory::conversation, "Conversation", "TURN.Recorded", "conversation.turn.recorded"},
      {EventCategory::schedule, "Schedule", "", "schedule."},
      {EventCategory::webhook, "Webhook", "ÜBER_Ä", "webhook.über_ä"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(encoding::camel_case_name(c.category), c.camel_case);
    EXPECT_EQ(event_topic(c.category, c.event_type), c.topic);
  }
}

}  // namespace
}  // namespace agent_proto
