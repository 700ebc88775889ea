#pragma once

// The rows a room kept in the database writes as it lives: one row per recorded turn, one per
// lifecycle event (both numbered by the store in one sequence per room), the room's meters after
// each turn, and its closing. Pure builders; writing them is the room operations'.

#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/termination_reason.hpp"
#include "agent_proto/types/turn_record.hpp"
#include "agent_runtime/conversation/room.hpp"
#include "agent_storage/conversations.hpp"

namespace agent_runtime::conversation {

// The row of `turn`, recorded in `room` at `emitted_at` (the instant its `emitted_at` text
// writes): addressees as a compact JSON array ("[]" when a name is not UTF-8), the turn type's
// text, the payload as compact JSON (absent without one), tokens pinned to 2^63 - 1.
[[nodiscard]] agent_storage::conversations::CreateConversationTurnRequest turn_row(
    const Room& room, const agent_proto::TurnRecord& turn, agent_proto::time::Timestamp emitted_at);

// The row of the lifecycle event `kind` of the room (tenant_id, name), under `row_id`, emitted at
// `emitted_at`: sender the payload's "worker" text (else empty), addressees "[]", turn type and
// lifecycle kind `kind`, payload and lifecycle payload the compact JSON of `payload`.
[[nodiscard]] agent_storage::conversations::CreateConversationTurnRequest lifecycle_row(
    std::string row_id, std::string_view tenant_id, std::string_view name, std::string_view kind,
    const agent_proto::Json& payload, agent_proto::time::Timestamp emitted_at);

// The meters of `room` as they stand, counts pinned to 2^63 - 1.
[[nodiscard]] agent_storage::conversations::UpdateConversationMetersRequest meters_row(const Room& room);

// The closing of `room`, which is terminated with a reason and a time.
[[nodiscard]] agent_storage::conversations::TerminateConversationRequest termination_row(const Room& room);

}  // namespace agent_runtime::conversation
