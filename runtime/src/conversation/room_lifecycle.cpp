// A room's lifecycle events and its closing.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/types/event_category.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "conversation/room_access.hpp"
#include "conversation/stored_rows.hpp"

namespace agent_runtime::conversation {

// Always emits telemetry first. It writes a stored row only when the room is still found, is
// persisted to the database, storage is installed and an id can be made. The storage result is
// discarded. It awaits the room's write lock, so callers release their own lock on the room before
// calling.
agent_async::Task<void> ConversationManager::emit_lifecycle(std::string tenant_id, std::string name, std::string kind,
                                                            agent_proto::Json payload) {
  telemetry_.emit_simple(agent_proto::EventCategory::conversation, kind, payload);
  auto locked = co_await lock_for_writing(*this, tenant_id, name);
  if (!locked) co_return;
  // A room held only in memory gets no lifecycle row.
  if (locked->room().config.transcript_persist != agent_proto::ConversationPersist::db) co_return;
  const auto storage = co_await storage_handle();
  if (!storage) co_return;
  auto row_id = next_id(locked->room().config.id_scheme);
  if (!row_id) co_return;
  auto row = lifecycle_row(std::move(*row_id), tenant_id, name, kind, payload, clock_->wall_now());
  auto ignored = co_await storage->create_conversation_turn(std::move(row));
  static_cast<void>(ignored);
}

// Returns success for an already terminated room without touching it again. This keeps the
// active-conversations gauge from being decremented twice.
agent_async::Task<std::expected<void, agent_proto::FrameworkError>> ConversationManager::terminate(
    std::string tenant_id, std::string name, agent_proto::TerminationReason reason) {
  auto locked = co_await lock_for_writing(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  if (locked->room().terminated) co_return std::expected<void, agent_proto::FrameworkError>();
  agent_proto::Json closing = co_await mark_terminated(locked->room(), reason);
  // Released before `emit_lifecycle`, which takes the same write lock.
  locked->release();
  std::string kind = "terminated";
  co_await emit_lifecycle(std::move(tenant_id), std::move(name), std::move(kind), std::move(closing));
  co_return std::expected<void, agent_proto::FrameworkError>();
}

// The caller holds the room's write lock. The room is marked closed in memory whether or not the
// storage call succeeds.
agent_async::Task<agent_proto::Json> ConversationManager::mark_terminated(Room& room,
                                                                          agent_proto::TerminationReason reason) {
  room.terminated = true;
  room.termination_reason = reason;
  room.terminated_at = clock_->wall_now();
  const std::string reason_text(agent_proto::encoding::text_of(reason));
  // Matches the single increment made in `create` once the room is stored.
  metrics_.inner().conversations_active->series().dec();
  metrics_.record_conversation_termination(reason_text);
  if (room.config.transcript_persist == agent_proto::ConversationPersist::db) {
    const auto storage = co_await storage_handle();
    if (storage) {
      auto row = termination_row(room);
      auto ignored = co_await storage->terminate_conversation(std::move(row));
      static_cast<void>(ignored);
    }
  }
  // Becomes the payload of the "terminated" lifecycle event.
  agent_proto::Json closing = agent_proto::Json::object();
  closing["name"] = room.config.name;
  closing["tenant_id"] = room.config.tenant_id;
  closing["reason"] = reason_text;
  co_return closing;
}

}  // namespace agent_runtime::conversation
