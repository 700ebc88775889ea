/*
 * Implements `lock_for_reading` and `lock_for_writing` through one template. The template looks up
 * the room handle, awaits the room's own lock, and then checks again that the room was not
 * withdrawn while it waited.
 */
#include "conversation/room_access.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/conversation/conversation_errors.hpp"

namespace agent_runtime::conversation {
namespace {

template <bool Exclusive>
agent_async::Task<std::expected<LockedRoom<Exclusive>, agent_proto::FrameworkError>> lock_room(
    const ConversationManager& manager, std::string tenant_id, std::string name) {
  // The lookup finishes before any wait, and the handle is held across the wait.
  auto handle = manager.expect_room(tenant_id, name);
  if (!handle) co_return std::unexpected(std::move(handle).error());
  RoomHandle room = std::move(*handle);
  std::optional<agent_async::RwLock::Guard<Exclusive>> guard;
  if constexpr (Exclusive) {
    guard = co_await room->lock.write();
  } else {
    guard = co_await room->lock.read();
  }
  // No guard means the wait was cancelled.
  if (!guard) co_return std::unexpected(room_wait_cancelled(name));
  // `create` sets `withdrawn` while it holds the write lock, when storage refuses the room. A
  // waiter that found the room before its removal reports it as not found.
  if (room->room.withdrawn) co_return std::unexpected(conversation_not_found(name, tenant_id));
  co_return LockedRoom<Exclusive>(std::move(room), std::move(*guard));
}

}  // namespace

agent_async::Task<std::expected<ReadLockedRoom, agent_proto::FrameworkError>> lock_for_reading(
    const ConversationManager& manager, std::string tenant_id, std::string name) {
  co_return co_await lock_room<false>(manager, std::move(tenant_id), std::move(name));
}

agent_async::Task<std::expected<WriteLockedRoom, agent_proto::FrameworkError>> lock_for_writing(
    const ConversationManager& manager, std::string tenant_id, std::string name) {
  co_return co_await lock_room<true>(manager, std::move(tenant_id), std::move(name));
}

}  // namespace agent_runtime::conversation
