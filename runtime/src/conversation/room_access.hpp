#pragma once

// The opening every room operation shares: find the room by (tenant, name) and take its lock,
// for reading or for writing. The lock is awaited after the lookup has returned, so no map shard
// is held while it waits. The guard is held until the `LockedRoom` is destroyed or `release`d.

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/rw_lock.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/room.hpp"

namespace agent_runtime::conversation {

template <bool Exclusive>
class LockedRoom {
 public:
  LockedRoom(RoomHandle handle, agent_async::RwLock::Guard<Exclusive> guard)
      : handle_(std::move(handle)), guard_(std::move(guard)) {}

  // The room; only while the lock is held.
  [[nodiscard]] Room& room() const { return handle_->room; }
  [[nodiscard]] const RoomHandle& handle() const { return handle_; }
  // Lets go of the lock; `room` must not be used afterwards.
  void release() { guard_.reset(); }

 private:
  RoomHandle handle_;
  std::optional<agent_async::RwLock::Guard<Exclusive>> guard_;
};

// Whether `worker` is in `workers` (exact comparison).
inline bool is_listed(const std::vector<std::string>& workers, const std::string& worker) {
  return std::find(workers.begin(), workers.end(), worker) != workers.end();
}

using ReadLockedRoom = LockedRoom<false>;
using WriteLockedRoom = LockedRoom<true>;

// The room (tenant_id, name) locked for reading / writing. Errors: CONVERSATION_NOT_FOUND when
// none is held or the room found was withdrawn while this waited; INTERNAL_ERROR (`room_wait_cancelled`) when the task is cancelled while it
// waits. The arguments are read before the first wait, so temporaries may be passed.
[[nodiscard]] agent_async::Task<std::expected<ReadLockedRoom, agent_proto::FrameworkError>> lock_for_reading(
    const ConversationManager& manager, std::string tenant_id, std::string name);
[[nodiscard]] agent_async::Task<std::expected<WriteLockedRoom, agent_proto::FrameworkError>> lock_for_writing(
    const ConversationManager& manager, std::string tenant_id, std::string name);

}  // namespace agent_runtime::conversation
