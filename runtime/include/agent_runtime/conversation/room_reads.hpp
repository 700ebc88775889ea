#pragma once

// What the reading operations of the conversation manager hand out, in the forms the requests
// answer with: the turns a poll selects, a room's whole transcript, a room's description, and a
// resumed room.
// Plain records, written only (a missing termination reason is written as null).

#include <cstdint>
#include <optional>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/types/conversation_config.hpp"
#include "agent_proto/types/termination_reason.hpp"
#include "agent_proto/types/turn_record.hpp"

namespace agent_runtime::conversation {

// The turns of a poll, in transcript order, and where the transcript stands.
struct PollResponse {
  std::vector<agent_proto::TurnRecord> turns;
  std::uint64_t cursor = 0;  // the transcript's length
  bool terminated = false;
  std::optional<agent_proto::TerminationReason> termination_reason;
};

// Every turn of a room, in order.
struct Transcript {
  std::vector<agent_proto::TurnRecord> turns;
};

// A room's configuration as it stands (late joiners included) and its meters.
struct RoomDescription {
  agent_proto::ConversationConfig config;
  std::uint64_t turns_recorded = 0;  // the transcript's length
  double cost_used_usd = 0.0;
  std::uint64_t tokens_used = 0;
  bool terminated = false;
  std::optional<agent_proto::TerminationReason> termination_reason;
};

// A resumed room: its configuration (with the joins and leaves it stored) and its stored turns
// after the sequence asked for.
struct ResumeOutcome {
  agent_proto::ConversationConfig config;
  std::vector<agent_proto::TurnRecord> transcript;
};

}  // namespace agent_runtime::conversation

namespace agent_proto::encoding {

// {"turns", "cursor", "terminated", "termination_reason"}.
template <>
struct Codec<agent_runtime::conversation::PollResponse>
    : RecordCodec<agent_runtime::conversation::PollResponse, Access::write_only> {};
// {"turns"}.
template <>
struct Codec<agent_runtime::conversation::Transcript>
    : RecordCodec<agent_runtime::conversation::Transcript, Access::write_only> {};
// {"config", "turns_recorded", "cost_used_usd", "tokens_used", "terminated", "termination_reason"}.
template <>
struct Codec<agent_runtime::conversation::RoomDescription>
    : RecordCodec<agent_runtime::conversation::RoomDescription, Access::write_only> {};
// {"config", "transcript"}.
template <>
struct Codec<agent_runtime::conversation::ResumeOutcome>
    : RecordCodec<agent_runtime::conversation::ResumeOutcome, Access::write_only> {};
extern template struct RecordCodec<agent_runtime::conversation::PollResponse, Access::write_only>;
extern template struct RecordCodec<agent_runtime::conversation::ResumeOutcome, Access::write_only>;
extern template struct RecordCodec<agent_runtime::conversation::Transcript, Access::write_only>;
extern template struct RecordCodec<agent_runtime::conversation::RoomDescription, Access::write_only>;

}  // namespace agent_proto::encoding
