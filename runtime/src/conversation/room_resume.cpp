// Bringing back a room kept in the database.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/conversation/conversation_errors.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/stored_config.hpp"
#include "agent_runtime/conversation/stored_rooms.hpp"
#include "conversation/room_access.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_storage::conversations::ConversationTurnRecord;

std::uint64_t count_or_zero(std::int64_t stored) { return stored < 0 ? 0 : static_cast<std::uint64_t>(stored); }

// Replays the stored joins and leaves of `rows`, in their order, on `config` and `departed`.
void replay_membership(const std::vector<ConversationTurnRecord>& rows, agent_proto::ConversationConfig& config,
                       std::set<std::string, std::less<>>& departed) {
  for (const auto& row : rows) {
    if (row.event_kind != "lifecycle" || !row.lifecycle_kind || row.sender.empty()) continue;
    if (*row.lifecycle_kind == "participant_joined") {
      if (!is_listed(config.participants, row.sender) && !is_listed(config.observers, row.sender)) {
        config.participants.push_back(row.sender);
      }
      departed.erase(row.sender);
    } else if (*row.lifecycle_kind == "participant_left") {
      departed.insert(row.sender);
    }
  }
}

}  // namespace

agent_async::Task<std::expected<ResumeOutcome, FrameworkError>> ConversationManager::resume(std::string tenant_id,
                                                                                            std::string name,
                                                                                            std::uint64_t since) {
  const auto storage = co_await storage_handle();
  if (!storage) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::ConversationNotFound, "conversation_resume requires DB-backed storage"));
  }
  auto stored = co_await storage->get_conversation(tenant_id, name);
  if (!stored) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::ConversationDispatchFailed,
                                             "storage get_conversation: " + stored.error().text()));
  }
  if (!*stored) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::ConversationNotFound,
                                             "no persisted conversation '" + name + "' for tenant '" + tenant_id + "'"));
  }
  const agent_storage::conversations::ConversationRecord& record = **stored;
  // Every row, whatever `since`: a room installed from part of its turns would number its next
  // turn below the stored count and forget keys the store still holds.
  auto rows = co_await storage->list_conversation_turns(tenant_id, name, std::nullopt);
  if (!rows) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::ConversationDispatchFailed,
                                             "storage list_conversation_turns: " + rows.error().text()));
  }

  Room room;
  room.config = config_from_data(record.name, record.tenant_id, record.data, record.created_at);
  replay_membership(*rows, room.config, room.departed);
  ResumeOutcome outcome;
  outcome.config = room.config;
  for (const auto& row : *rows) {
    if (row.event_kind != "turn") continue;
    room.transcript.push_back(row_to_turn(row));
    if (row.sequence >= 0 && static_cast<std::uint64_t>(row.sequence) > since) {
      outcome.transcript.push_back(room.transcript.back());
    }
  }
  RoomHandle resumed;  // built once, when no room is held
  for (;;) {
    // A room held under the key stays as it is. One still being created is waited for: when the
    // store refuses it, it is out of the map once its lock is free, and the stored room goes in.
    if (auto held = expect_room(tenant_id, name)) {
      const RoomHandle found = std::move(*held);
      auto guard = co_await found->lock.read();
      if (!guard || !found->room.withdrawn) break;
      continue;
    }
    if (!resumed) {
      room.idempotency = replay_idempotency_index(room.transcript);
      room.last_activity = clock_->monotonic_now();
      room.cost_usd = record.cost_used_usd;
      room.tokens_used = count_or_zero(record.tokens_used);
      room.turns_recorded = count_or_zero(record.turns_recorded);
      room.created_at = record.created_at;
      room.terminated_at = record.terminated_at;
      room.terminated = record.terminated;
      if (record.termination_reason) room.termination_reason = parse_reason(*record.termination_reason);
      resumed = std::make_shared<GuardedRoom>(std::move(room));
    }
    const bool live = !resumed->room.terminated;
    // Installed only where no room is held, in one step of the map: a room created or resumed
    // meanwhile stays, and the gauge counts each live room once.
    if (insert_if_absent(key(tenant_id, name), resumed)) {
      if (live) metrics_.inner().conversations_active->series().inc();
      break;
    }
  }
  co_return outcome;
}

}  // namespace agent_runtime::conversation
