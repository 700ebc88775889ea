#pragma once

// Conversation rooms and their turns. A room is keyed by (tenant, name) and carries its
// resolved configuration and running meters; its turns and lifecycle records share one
// sequence per room, assigned by the store from 1. Every JSON-bearing field is text that the
// store neither parses nor checks; the conversation manager defines the values.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::conversations {

struct ConversationData {
  std::string shape;
  std::optional<std::string> moderator;
  std::string policy_kind;
  std::optional<std::string> policy_callable;
  std::string participants_json;
  std::string observers_json = "[]";
  std::string allowed_turn_types_json;
  std::string terminate_on_json;
  std::int64_t turn_timeout_ms = 90000;
  std::optional<double> cost_cap_usd;
  std::optional<std::int64_t> token_cap;
  bool allow_late_join = true;
  bool idempotency_required = false;
  std::string participant_crash_policy = "auto_pass";
  std::string id_scheme = "ulid";
  std::string transcript_persist = "memory";
  bool publish_to_bus = false;

  friend bool operator==(const ConversationData&, const ConversationData&) = default;
};

struct CreateConversationRequest {
  std::string name;
  std::string tenant_id;
  ConversationData data;
};

struct ConversationRecord {
  std::string name;
  std::string tenant_id;  // (tenant_id, name) is the key
  ConversationData data;
  double cost_used_usd = 0.0;
  std::int64_t tokens_used = 0;
  std::int64_t turns_recorded = 0;
  bool terminated = false;
  std::optional<std::string> termination_reason;
  agent_proto::time::Timestamp created_at{};  // stamped by the store
  std::optional<agent_proto::time::Timestamp> terminated_at;

  friend bool operator==(const ConversationRecord&, const ConversationRecord&) = default;
};

// Absolute meter values that replace the stored ones.
struct UpdateConversationMetersRequest {
  std::string tenant_id;
  std::string name;
  double cost_used_usd = 0.0;
  std::int64_t tokens_used = 0;
  std::int64_t turns_recorded = 0;
};

struct TerminateConversationRequest {
  std::string tenant_id;
  std::string name;
  std::string reason;
  agent_proto::time::Timestamp terminated_at{};
};

struct CreateConversationTurnRequest {
  std::string turn_id;  // (tenant_id, conversation_name, turn_id) is the key
  std::string tenant_id;
  std::string conversation_name;
  std::string event_kind = "turn";  // "turn" or "lifecycle"
  std::string sender;
  std::string addressees_json = "[]";
  std::string turn_type;
  std::optional<std::string> in_reply_to;
  std::string text;
  std::optional<std::string> payload_json;
  std::optional<std::int64_t> tokens_used;
  std::optional<double> cost_usd;
  std::string idempotency_key;  // empty: no key; a non-empty key is unique within its room
  std::optional<std::string> lifecycle_kind;
  std::optional<std::string> lifecycle_payload_json;
  agent_proto::time::Timestamp emitted_at{};  // chosen by the caller

  friend bool operator==(const CreateConversationTurnRequest&, const CreateConversationTurnRequest&) = default;
};

struct ConversationTurnRecord {
  std::string turn_id;
  std::string tenant_id;
  std::string conversation_name;
  std::int64_t sequence = 0;  // 1 for the first record of a room
  std::string event_kind;
  std::string sender;
  std::string addressees_json;
  std::string turn_type;
  std::optional<std::string> in_reply_to;
  std::string text;
  std::optional<std::string> payload_json;
  std::optional<std::int64_t> tokens_used;
  std::optional<double> cost_usd;
  std::string idempotency_key;
  std::optional<std::string> lifecycle_kind;
  std::optional<std::string> lifecycle_payload_json;
  agent_proto::time::Timestamp emitted_at{};

  friend bool operator==(const ConversationTurnRecord&, const ConversationTurnRecord&) = default;
};

}  // namespace agent_storage::conversations
