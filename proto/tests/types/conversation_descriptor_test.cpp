/*
 * Checks how a ConversationDescriptor, a summary of one conversation, is written as JSON. An empty
 * tenant and an absent termination reason are left out, while terminated is written even when
 * false.
 */
#include "agent_proto/types/conversation_descriptor.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

// Fills the fields by position: name, tenant, shape, participants, seven turns recorded, creation
// time, not terminated and no termination reason.
ConversationDescriptor room(std::string tenant) {
  return ConversationDescriptor{"retro", std::move(tenant), ConversationShape::brainstorm, {"alice", "bob"}, 7,
                                "2026-01-02T03:04:05+00:00", false, std::nullopt};
}

TEST(ConversationDescriptorTest, WritesWhatItHolds) {
  struct Case {
    std::string_view name;
    ConversationDescriptor descriptor;
    std::string_view value;  // as a JSON value: sorted keys
  };
  // A copy marked as ended by the turn cap, so its reason is written.
  ConversationDescriptor closed = room("acme");
  closed.terminated = true;
  closed.termination_reason = TerminationReason::turn_cap;
  const std::vector<Case> cases = {
      {"OpenRoom", room("acme"),
       R"({"created_at":"2026-01-02T03:04:05+00:00","name":"retro","participants":["alice","bob"],)"
       R"("shape":"brainstorm","tenant_id":"acme","terminated":false,"turns_recorded":7})"},
      {"ClosedRoom", closed,
       R"({"created_at":"2026-01-02T03:04:05+00:00","name":"retro","participants":["alice","bob"],)"
       R"("shape":"brainstorm","tenant_id":"acme","terminated":true,"termination_reason":"turn_cap","turns_recorded":7})"},
      {"EmptyTenant", room(""),
       R"({"created_at":"2026-01-02T03:04:05+00:00","name":"retro","participants":["alice","bob"],)"
       R"("shape":"brainstorm","terminated":false,"turns_recorded":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(encoding::to_json(c.descriptor)), c.value);
  }
  // Straight to text, the fields follow declaration order, with the reason last.
  EXPECT_EQ(encoding::to_text(closed),
            R"({"name":"retro","tenant_id":"acme","shape":"brainstorm","participants":["alice","bob"],)"
            R"("turns_recorded":7,"created_at":"2026-01-02T03:04:05+00:00","terminated":true,)"
            R"("termination_reason":"turn_cap"})");
}

}  // namespace
}  // namespace agent_proto
