#pragma once

// One conversation room as the runtime holds it while it lives: its completed configuration and
// its live state (transcript, departed workers, floor holder, meters, termination), and the key
// under which the conversation manager finds it. A room is shared between the requests, the
// silence ticker and the crash reaction through a `RoomHandle`, whose asynchronous
// reader-writer lock guards it: readers take the lock for reading, every change takes it for
// writing, and nobody holds two rooms' locks at once. These are plain records: what changes a
// room, and when, is the manager's operations'.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_async/clock.hpp"
#include "agent_async/rw_lock.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/conversation_config.hpp"
#include "agent_proto/types/termination_reason.hpp"
#include "agent_proto/types/turn_record.hpp"
#include "agent_runtime/conversation/idempotency_index.hpp"

namespace agent_runtime::conversation {

// The key of a room: its tenant and its name, in that order, each compared byte for byte. The
// empty tenant is a tenant like any other.
struct RoomKey {
  std::string tenant_id;
  std::string name;

  friend bool operator==(const RoomKey&, const RoomKey&) = default;
};

// The hash of a key, over both texts; ("ab", "c") and ("a", "bc") hash apart.
struct RoomKeyHash {
  [[nodiscard]] std::size_t operator()(const RoomKey& key) const noexcept;
};

struct Room {
  agent_proto::ConversationConfig config;  // completed; a join appends to `participants`
  std::vector<agent_proto::TurnRecord> transcript;  // oldest first; only appended to
  std::set<std::string, std::less<>> departed;      // workers that left and have not joined again
  std::optional<std::string> floor_holder;          // cleared by the holder's next recorded turn
  IdempotencyIndex idempotency;                     // the turn each idempotency key made
  // Set at creation and resume, by a join that appends a worker and by every recorded turn.
  agent_async::MonotonicTime last_activity{};
  double cost_usd = 0.0;            // sum of the positive finite costs of recorded turns, saturating
  std::uint64_t tokens_used = 0;    // saturates at the largest value
  std::uint64_t turns_recorded = 0;  // saturates; the stored count for a resumed room
  agent_proto::time::Timestamp created_at{};  // the stored creation time for a resumed room
  // Set together when the room terminates, and never cleared.
  std::optional<agent_proto::time::Timestamp> terminated_at;
  bool terminated = false;
  std::optional<agent_proto::TerminationReason> termination_reason;
  // Set, under the write lock, on a room whose creation failed after it was put in the map; the
  // room is then taken out of the map, and an operation that found it meanwhile treats it as
  // not found.
  bool withdrawn = false;
};

// A held room with the lock that guards it. `room` is read only while `lock` is held for
// reading or writing, and changed only while it is held for writing.
struct GuardedRoom {
  explicit GuardedRoom(Room initial) : room(std::move(initial)) {}

  agent_async::RwLock lock;
  Room room;
};

// The shared handle of a held room; never null where the manager hands one out.
using RoomHandle = std::shared_ptr<GuardedRoom>;

}  // namespace agent_runtime::conversation
