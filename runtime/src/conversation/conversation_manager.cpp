/*
 * Keeps the rooms in a map keyed by tenant and name, and keeps the storage handle behind an async
 * read-write lock. It also makes ids and read-only descriptors of rooms. Lookups hand out shared
 * room handles, so callers can await a room's lock without holding the map. `snapshot` copies
 * every entry for the same reason. `insert_if_absent` and `remove_if_same` add and remove rooms
 * without clobbering a room another caller placed under the same key.
 */
#include "agent_runtime/conversation/conversation_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/id/uuid_v4.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/conversation/conversation_errors.hpp"

namespace agent_runtime::conversation {
namespace {

// 16 hex digits hold all 64 bits of the millisecond count, so `append_padded_hex` never drops high
// digits.
constexpr std::size_t kTimeDigits = 16;
// Count of characters taken from the front of the random hex text, which makes a time-scheme id 32
// characters long.
constexpr std::size_t kRandomDigits = 16;

// Whole milliseconds of `wall` since the Unix epoch; 0 before it.
std::uint64_t epoch_milliseconds(agent_async::WallTime wall) {
  // `floor` rounds toward negative infinity, so an instant before the epoch gives a negative
  // count, which is clamped to 0. For example, 1500 microseconds after the epoch gives 1.
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(wall).time_since_epoch().count();
  return milliseconds < 0 ? 0 : static_cast<std::uint64_t>(milliseconds);
}

// `value` as `kTimeDigits` lower-case hexadecimal digits, zero-padded on the left.
void append_padded_hex(std::string& out, std::uint64_t value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  char digits[kTimeDigits];
  // Fills the buffer from the right, one nibble per digit: 255 becomes "00000000000000ff".
  for (std::size_t i = kTimeDigits; i > 0; --i) {
    digits[i - 1] = kDigits[value & 0xf];
    value >>= 4;
  }
  out.append(digits, kTimeDigits);
}

}  // namespace

ConversationManager::ConversationManager(observability::MetricsHandle metrics, observability::TelemetryBus telemetry,
                                         std::shared_ptr<const agent_async::Clock> clock)
    : metrics_(std::move(metrics)), telemetry_(std::move(telemetry)), clock_(std::move(clock)) {}

// Copies both views into owning strings, so the key stays valid after the caller's buffers are
// gone.
RoomKey ConversationManager::key(std::string_view tenant_id, std::string_view name) {
  return RoomKey{std::string(tenant_id), std::string(name)};
}

bool ConversationManager::rooms_contains(const RoomKey& key) const { return rooms_.contains(key); }

// Returns a copy of the shared handle, or `conversation_not_found` naming both the name and the
// tenant when the key is not held.
std::expected<RoomHandle, agent_proto::FrameworkError> ConversationManager::expect_room(std::string_view tenant_id,
                                                                                        std::string_view name) const {
  auto room = rooms_.find(key(tenant_id, name));
  if (!room) return std::unexpected(conversation_not_found(name, tenant_id));
  return std::move(*room);
}

// Returns false when the key is already held and leaves the existing room in place; `create`
// reports that as a duplicate.
bool ConversationManager::insert_if_absent(RoomKey key, RoomHandle room) {
  return rooms_.try_insert(std::move(key), std::move(room));
}

// Erases only when the held handle equals `room`, so a stale caller cannot remove a different room
// later stored under the same key.
bool ConversationManager::remove_if_same(const RoomKey& key, const RoomHandle& room) {
  return rooms_.erase_if(key, [&room](const RoomHandle& held) { return held == room; });
}

// Copies every key and handle so callers can iterate and await room locks without holding the map.
std::vector<std::pair<RoomKey, RoomHandle>> ConversationManager::snapshot() const {
  std::vector<std::pair<RoomKey, RoomHandle>> rooms;
  rooms_.for_each([&rooms](const RoomKey& key, const RoomHandle& room) { rooms.emplace_back(key, room); });
  return rooms;
}

// When the write lock yields no guard, the call returns without replacing the storage.
agent_async::Task<void> ConversationManager::install_storage(std::shared_ptr<agent_storage::Storage> storage) {
  auto guard = co_await storage_lock_.write();
  if (!guard) co_return;
  storage_ = std::move(storage);
}

// Yields nullptr when the read lock yields no guard or no storage is installed; every caller
// treats null as "do not persist".
agent_async::Task<std::shared_ptr<agent_storage::Storage>> ConversationManager::storage_handle() const {
  auto guard = co_await storage_lock_.read();
  if (!guard) co_return nullptr;
  co_return storage_;
}

// An empty tenant gives the bare name; otherwise "acme" and "chat" give "acme:chat".
std::string ConversationManager::conversation_id(std::string_view tenant_id, std::string_view name) {
  if (tenant_id.empty()) return std::string(name);
  std::string id;
  id.reserve(tenant_id.size() + 1 + name.size());
  id.append(tenant_id).append(":").append(name);
  return id;
}

// The uuid scheme returns a UUID v4. Any other scheme joins 16 hex digits of wall-clock
// milliseconds with 16 random hex characters, so these ids order by creation millisecond. At 1 ms
// after the epoch the id starts with "0000000000000001". A failure of the random source is passed
// back as the error.
std::expected<std::string, agent_proto::FrameworkError> ConversationManager::next_id(
    agent_proto::IdScheme scheme) const {
  if (scheme == agent_proto::IdScheme::uuid) return agent_proto::id::new_uuid_v4();
  auto random = agent_proto::id::new_uuid_v4_hex();
  if (!random) return std::unexpected(std::move(random).error());
  std::string id;
  id.reserve(kTimeDigits + kRandomDigits);
  append_padded_hex(id, epoch_milliseconds(clock_->wall_now()));
  id.append(*random, 0, kRandomDigits);
  return id;
}

agent_proto::ConversationDescriptor ConversationManager::descriptor_from_room(const Room& room) {
  // A transcript longer than the largest `uint32_t` is reported as 4294967295 rather than
  // wrapping.
  constexpr std::size_t kLargestCount = std::numeric_limits<std::uint32_t>::max();
  agent_proto::ConversationDescriptor descriptor;
  descriptor.name = room.config.name;
  descriptor.tenant_id = room.config.tenant_id;
  descriptor.shape = room.config.shape;
  descriptor.participants = room.config.participants;
  descriptor.turns_recorded = static_cast<std::uint32_t>(std::min(room.transcript.size(), kLargestCount));
  descriptor.created_at = agent_proto::time::format_rfc3339(room.created_at, agent_proto::time::Fraction::when_nonzero,
                                                            agent_proto::time::UtcMark::plus_zero);
  descriptor.terminated = room.terminated;
  descriptor.termination_reason = room.termination_reason;
  return descriptor;
}

}  // namespace agent_runtime::conversation
