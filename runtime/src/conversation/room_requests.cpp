// The room operations behind the conversation requests: opening a room, joining, leaving, the
// floor, the next speaker, and the reads with their lazy closing check. Each finds its room and
// takes its lock through `lock_for_reading`/`lock_for_writing`, and sends lifecycle events only
// once the lock is released.

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/conversation/shape_defaults.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/text/white_space.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/conversation/conversation_errors.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/policies.hpp"
#include "agent_runtime/conversation/stored_config.hpp"
#include "agent_runtime/conversation/termination.hpp"
#include "conversation/room_access.hpp"

namespace agent_runtime::conversation {
namespace {

using agent_proto::ConversationConfig;
using agent_proto::FrameworkError;
using agent_proto::Json;
using agent_proto::TurnRecord;

// The refusal of `config` against its shape's defaults, or none.
std::optional<FrameworkError> shape_refusal(const ConversationConfig& config,
                                            const agent_proto::conversation::ShapeDefaults& defaults) {
  // A custom shape places no limit on turn types.
  if (config.shape == agent_proto::ConversationShape::custom) return std::nullopt;
  // An empty list passes here and is filled from the defaults later. Otherwise the first turn type
  // outside the shape's defaults is refused.
  for (const auto turn_type : config.allowed_turn_types) {
    if (!agent_proto::conversation::verb_allowed(defaults.allowed_turn_types, turn_type)) {
      return verb_outside_shape(config.name, config.shape, turn_type);
    }
  }
  return std::nullopt;
}

// Whether a poll after `since` returns `turn`: unless its payload carries a whole "__seq" that is
// at most `since`.
bool after(const TurnRecord& turn, std::uint64_t since) {
  // A payload that is missing or is not an object has no sequence number, so the turn is always
  // returned.
  if (!turn.payload || !turn.payload->is_object()) return true;
  const auto seq = turn.payload->find("__seq");
  if (seq == turn.payload->end() || !seq->is_number_integer()) return true;
  // With `since` 5: "__seq" 5 is omitted, 6 is returned, -1 is returned, and a non-integer such as
  // "7" or 7.5 is returned.
  if (!seq->is_number_unsigned() && seq->get<std::int64_t>() < 0) return true;
  return seq->get<std::uint64_t>() > since;
}

Json worker_payload(const std::string& name, const std::string& worker) {
  Json payload = Json::object();
  payload["name"] = name;
  payload["worker"] = worker;
  return payload;
}

Json created_payload(const ConversationConfig& config) {
  Json payload = Json::object();
  payload["name"] = config.name;
  payload["tenant_id"] = config.tenant_id;
  payload["shape"] = agent_proto::encoding::to_json(config.shape);
  payload["participants"] = config.participants;
  // An absent moderator becomes JSON null, so the key is always present.
  payload["moderator"] = config.moderator ? Json(*config.moderator) : Json(nullptr);
  return payload;
}

}  // namespace

// Validates in order: blank name, no participants, turn types outside the shape, then the
// convergence rule after merging. Only then does it store the room locked, persist it, count it,
// release the lock and emit "conversation_created".
agent_async::Task<std::expected<ConversationConfig, FrameworkError>> ConversationManager::create(
    ConversationConfig config) {
  // A name of only white space is refused like an empty one.
  if (agent_proto::text::trim_white_space(config.name).empty()) co_return std::unexpected(blank_conversation_name());
  if (config.participants.empty()) co_return std::unexpected(no_participants(config.name));
  // The defaults depend on both the shape and the number of participants.
  const auto defaults = agent_proto::conversation::shape_defaults(config.shape, config.participants.size());
  if (auto refused = shape_refusal(config, defaults)) co_return std::unexpected(std::move(*refused));
  config.terminate_on = merge_termination(std::move(config.terminate_on), defaults.terminate_on);
  if (config.allowed_turn_types.empty()) config.allowed_turn_types = defaults.allowed_turn_types;
  // Checked after merging, so the rule applies to the merged conditions, not only to those given.
  if (config.terminate_on.convergence_count && config.shape != agent_proto::ConversationShape::decision) {
    co_return std::unexpected(convergence_outside_decision(config.name, config.shape));
  }
  agent_async::WallTime created_at = clock_->wall_now();
  // An empty `created_at` is filled from the clock. A given one that parses sets the room's wall
  // time. One that does not parse stays as text in the config, while the room's time falls back to
  // now.
  if (config.created_at.empty()) {
    config.created_at = agent_proto::time::format_rfc3339(created_at, agent_proto::time::Fraction::when_nonzero,
                                                          agent_proto::time::UtcMark::plus_zero);
  } else if (auto given = agent_proto::time::parse_rfc3339(config.created_at)) {
    created_at = *given;
  }

  Room initial;
  initial.config = config;
  // Monotonic time; `check_termination` passes it to the termination engine.
  initial.last_activity = clock_->monotonic_now();
  initial.created_at = created_at;
  // Shared between the map and every request that locks the room.
  auto room = std::make_shared<GuardedRoom>(std::move(initial));
  // Locked before anyone can find it, and held until it is stored: a request that finds the
  // room meanwhile waits, and sees it withdrawn if the store refuses it.
  auto guard = room->lock.try_write();
  const RoomKey key = ConversationManager::key(config.tenant_id, config.name);
  // A duplicate key is refused, and the new room is dropped without ever being visible.
  if (!insert_if_absent(key, room)) co_return std::unexpected(conversation_exists(config.name, config.tenant_id));
  // A database room with no storage installed is kept in memory only, without an error.
  if (config.transcript_persist == agent_proto::ConversationPersist::db) {
    const auto storage = co_await storage_handle();
    if (storage) {
      agent_storage::conversations::CreateConversationRequest row{config.name, config.tenant_id,
                                                                  serialise_data(config)};
      auto stored = co_await storage->create_conversation(std::move(row));
      if (!stored) {
        // Marked while still locked, so requests that found the room meanwhile see it withdrawn
        // once the guard goes.
        room->room.withdrawn = true;
        // `remove_if_same` removes only this room, never one stored later under the same key.
        remove_if_same(key, room);
        co_return std::unexpected(conversation_not_persisted(stored.error().text()));
      }
    }
  }
  // Counted only once the room is stored; `mark_terminated` undoes it.
  metrics_.inner().conversations_active->series().inc();
  // Released before `emit_lifecycle`, which awaits this room's write lock.
  guard.reset();
  Json payload = created_payload(config);
  std::string kind = "conversation_created";
  co_await emit_lifecycle(config.tenant_id, config.name, std::move(kind), std::move(payload));
  co_return config;
}

// A worker listed as neither participant nor observer is added to the participants only when late
// joining is allowed. Known workers and observers pass unchanged. The event is sent in every
// successful case, including a repeated join.
agent_async::Task<std::expected<void, FrameworkError>> ConversationManager::join(std::string tenant_id,
                                                                                 std::string name,
                                                                                 std::string worker) {
  auto locked = co_await lock_for_writing(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  Room& room = locked->room();
  if (!is_listed(room.config.participants, worker) && !is_listed(room.config.observers, worker)) {
    if (!room.config.allow_late_join) co_return std::unexpected(room_sealed(name, worker));
    room.config.participants.push_back(worker);
    room.last_activity = clock_->monotonic_now();
  }
  // Clears an earlier `leave`; erasing a name not in the set does nothing.
  room.departed.erase(worker);
  locked->release();
  Json payload = worker_payload(name, worker);
  std::string kind = "participant_joined";
  co_await emit_lifecycle(std::move(tenant_id), std::move(name), std::move(kind), std::move(payload));
  co_return std::expected<void, FrameworkError>();
}

// Records the worker as departed without removing it from the participants. The worker is not
// checked against any list.
agent_async::Task<std::expected<void, FrameworkError>> ConversationManager::leave(std::string tenant_id,
                                                                                  std::string name,
                                                                                  std::string worker) {
  auto locked = co_await lock_for_writing(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  locked->room().departed.insert(worker);
  locked->release();
  Json payload = worker_payload(name, worker);
  std::string kind = "participant_left";
  co_await emit_lifecycle(std::move(tenant_id), std::move(name), std::move(kind), std::move(payload));
  co_return std::expected<void, FrameworkError>();
}

agent_async::Task<std::expected<void, FrameworkError>> ConversationManager::give_floor(std::string tenant_id,
                                                                                       std::string name,
                                                                                       std::string target,
                                                                                       std::string caller) {
  auto locked = co_await lock_for_writing(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  Room& room = locked->room();
  // With no moderator the comparison is false, so only participants may give the floor.
  const bool moderator = room.config.moderator == caller;
  if (!moderator && !is_listed(room.config.participants, caller)) {
    co_return std::unexpected(may_not_give_floor(name, caller, room.config.moderator));
  }
  // Only a participant can receive the floor, not an observer.
  if (!is_listed(room.config.participants, target)) co_return std::unexpected(not_a_participant(target, name));
  room.floor_holder = std::move(target);
  // No lifecycle event is sent. Once set, `next_speaker_of` returns the holder instead of asking
  // the policy.
  co_return std::expected<void, FrameworkError>();
}

agent_async::Task<std::expected<std::optional<std::string>, FrameworkError>> ConversationManager::next_speaker_of(
    std::string tenant_id, std::string name) {
  auto locked = co_await lock_for_reading(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  const Room& room = locked->room();
  // The floor holder takes precedence over the policy.
  if (room.floor_holder) co_return room.floor_holder;
  co_return next_speaker(room.config.policy, room.transcript, room.config.participants);
}

// Evaluates under the read lock and releases it, then calls `terminate`, which takes the write
// lock. If another caller closes the room in between, `terminate` finds it terminated and does
// nothing. The outcome of `terminate` is ignored, so only a failed lookup is reported.
agent_async::Task<std::expected<void, FrameworkError>> ConversationManager::check_termination(std::string tenant_id,
                                                                                              std::string name) {
  auto locked = co_await lock_for_reading(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  const Room& room = locked->room();
  if (room.terminated) co_return std::expected<void, FrameworkError>();
  const TerminationInputs inputs{room.config.terminate_on, room.config.shape, room.transcript,
                                 room.config.participants, room.cost_usd,     room.tokens_used,
                                 room.last_activity};
  // Evaluated against the monotonic clock, the same clock `last_activity` is set from.
  const auto reason = TerminationEngine::evaluate(inputs, clock_->monotonic_now());
  locked->release();
  if (reason) {
    auto closed = co_await terminate(std::move(tenant_id), std::move(name), *reason);
    static_cast<void>(closed);
  }
  co_return std::expected<void, FrameworkError>();
}

// Filters by the "__seq" in turn payloads, but returns the transcript length as the cursor. Turns
// without a whole, non-negative "__seq" come back on every poll.
agent_async::Task<std::expected<PollResponse, FrameworkError>> ConversationManager::poll(std::string tenant_id,
                                                                                         std::string name,
                                                                                         std::uint64_t since) {
  auto locked = co_await lock_for_reading(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  const Room& room = locked->room();
  PollResponse response;
  for (const auto& turn : room.transcript) {
    if (after(turn, since)) response.turns.push_back(turn);
  }
  // Three turns with "__seq" 1, 2 and 3 polled with `since` 2 return one turn and cursor 3.
  response.cursor = room.transcript.size();
  response.terminated = room.terminated;
  response.termination_reason = room.termination_reason;
  co_return response;
}

agent_async::Task<std::expected<Transcript, FrameworkError>> ConversationManager::get_transcript(std::string tenant_id,
                                                                                                 std::string name) {
  auto locked = co_await lock_for_reading(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  co_return Transcript{locked->room().transcript};
}

agent_async::Task<std::expected<RoomDescription, FrameworkError>> ConversationManager::describe(std::string tenant_id,
                                                                                                std::string name) {
  auto locked = co_await lock_for_reading(*this, tenant_id, name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  const Room& room = locked->room();
  RoomDescription description;
  description.config = room.config;
  description.turns_recorded = room.transcript.size();
  description.cost_used_usd = room.cost_usd;
  description.tokens_used = room.tokens_used;
  description.terminated = room.terminated;
  description.termination_reason = room.termination_reason;
  co_return description;
}

// Works from a snapshot so no map shard is held while it awaits room locks. Withdrawn rooms are
// skipped; terminated rooms are listed with their flag set.
agent_async::Task<std::vector<agent_proto::ConversationDescriptor>> ConversationManager::list_active(
    std::optional<std::string> tenant_filter) {
  std::vector<agent_proto::ConversationDescriptor> descriptors;
  for (const auto& [key, room] : snapshot()) {
    // Exact comparison; an empty filter matches only rooms whose tenant is empty.
    if (tenant_filter && key.tenant_id != *tenant_filter) continue;
    // Most rooms are free: take them without a wait (and without a coroutine of its own).
    auto guard = room->lock.try_read();
    if (!guard) guard = co_await room->lock.read();
    // A cancelled wait or a withdrawn room is skipped silently.
    if (!guard || room->room.withdrawn) continue;
    descriptors.push_back(descriptor_from_room(room->room));
  }
  co_return descriptors;
}

}  // namespace agent_runtime::conversation
