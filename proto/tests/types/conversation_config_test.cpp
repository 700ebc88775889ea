/*
 * Checks how a ConversationConfig is written as JSON; reading is not exercised here. Built as a
 * JSON value, the keys come out sorted. tenant_id, observers and moderator are left out while
 * empty or unset, and every other field is written even at its default. Written straight to text,
 * the fields keep declaration order.
 */
#include "agent_proto/types/conversation_config.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {
namespace {

// Sets only the name, participants, shape, policy, timeout, late join and creation time. Every
// other field keeps its default, and the first test shows those defaults written out: ulid ids,
// auto_pass on a participant crash, memory transcripts, no bus publishing, no idempotency, an
// empty terminate_on and no allowed turn types.
ConversationConfig plain_room() {
  ConversationConfig config;
  config.name = "standup";
  config.participants = {"alice", "bob"};
  config.shape = ConversationShape::status_sync;
  config.policy = ConversationPolicy::RoundRobin{};
  config.turn_timeout_ms = 90000;
  config.allow_late_join = true;
  config.created_at = "2026-01-02T03:04:05+00:00";
  return config;
}

// Enum values are written with hyphens, as in status-sync and round-robin. The policy is written
// as an object keyed by kind.
TEST(ConversationConfigTest, LeavesOutEmptyTenantObserversAndAbsentModerator) {
  const ConversationConfig config = plain_room();
  EXPECT_EQ(json::dump(encoding::to_json(config)),
            R"({"allow_late_join":true,"allowed_turn_types":[],"created_at":"2026-01-02T03:04:05+00:00",)"
            R"("id_scheme":"ulid","idempotency_required":false,"name":"standup","participant_crash_policy":"auto_pass",)"
            R"("participants":["alice","bob"],"policy":{"kind":"round-robin"},"publish_to_bus":false,)"
            R"("shape":"status-sync","terminate_on":{},"transcript_persist":"memory","turn_timeout_ms":90000})");
}

// Once set, tenant_id, observers and moderator appear in the output. A zero timeout and false
// flags are still written. terminate_on lists only the limits that are set, with its keys sorted
// in the value form.
TEST(ConversationConfigTest, WritesEveryFieldWhenSet) {
  ConversationConfig config = plain_room();
  config.tenant_id = "acme";
  config.observers = {"carol"};
  config.shape = ConversationShape::decision;
  config.moderator = "dave";
  config.policy = ConversationPolicy::Custom{"default"};
  config.terminate_on.turn_cap = 20;
  config.terminate_on.manual_only = true;
  config.allowed_turn_types = {TurnType::speak, TurnType::agree, TurnType::pass};
  config.turn_timeout_ms = 0;
  config.allow_late_join = false;
  config.idempotency_required = true;
  config.participant_crash_policy = ParticipantCrashPolicy::terminate;
  config.id_scheme = IdScheme::uuid;
  config.transcript_persist = ConversationPersist::db;
  config.publish_to_bus = true;

  EXPECT_EQ(encoding::to_text(config),
            R"({"name":"standup","tenant_id":"acme","participants":["alice","bob"],"observers":["carol"],)"
            R"("shape":"decision","moderator":"dave","policy":{"kind":"custom","name":"default"},)"
            R"("terminate_on":{"turn_cap":20,"manual_only":true},"allowed_turn_types":["speak","agree","pass"],)"
            R"("turn_timeout_ms":0,"allow_late_join":false,"idempotency_required":true,)"
            R"("participant_crash_policy":"terminate","id_scheme":"uuid","transcript_persist":"db",)"
            R"("publish_to_bus":true,"created_at":"2026-01-02T03:04:05+00:00"})");
  EXPECT_EQ(json::dump(encoding::to_json(config)),
            R"({"allow_late_join":false,"allowed_turn_types":["speak","agree","pass"],)"
            R"("created_at":"2026-01-02T03:04:05+00:00","id_scheme":"uuid","idempotency_required":true,)"
            R"("moderator":"dave","name":"standup","observers":["carol"],"participant_crash_policy":"terminate",)"
            R"("participants":["alice","bob"],"policy":{"kind":"custom","name":"default"},"publish_to_bus":true,)"
            R"("shape":"decision","tenant_id":"acme","terminate_on":{"manual_only":true,"turn_cap":20},)"
            R"("transcript_persist":"db","turn_timeout_ms":0})");
}

}  // namespace
}  // namespace agent_proto
