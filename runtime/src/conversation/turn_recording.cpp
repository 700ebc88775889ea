// Recording a turn in a room: the checks, the turn itself, the meters and index, the stored rows
// and the closing check, all in one hold of the room's write lock.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/conversation/shape_defaults.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/conversation/conversation_errors.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/termination.hpp"
#include "conversation/room_access.hpp"
#include "conversation/stored_rows.hpp"

namespace agent_runtime::conversation {
namespace {

constexpr std::string_view kTurnRecordingLogTarget = "agent_runtime::conversation::lifecycle";

using agent_proto::FrameworkError;
using agent_proto::Json;
using agent_proto::TurnRecord;
using agent_proto::TurnType;
using agent_proto::conversation::SpeechRequest;

// The refusal of a turn of `turn_type` by `request.sender` in `room`, in the order the room
// checks them; none when the room accepts it.
std::optional<FrameworkError> refusal(const Room& room, const SpeechRequest& request, TurnType turn_type) {
  const std::string& name = room.config.name;
  if (room.terminated) return conversation_terminated(name, room.termination_reason);
  const bool observer = is_listed(room.config.observers, request.sender);
  if (is_listed(room.config.participants, request.sender)) {
    if (observer) return observer_cannot_speak(request.sender, name);
    if (room.departed.contains(request.sender)) return worker_has_left(request.sender, name);
  } else if (observer) {
    return observer_cannot_speak(request.sender, name);
  } else {
    return not_a_participant(request.sender, name);
  }
  if (!agent_proto::conversation::verb_allowed(room.config.allowed_turn_types, turn_type)) {
    return verb_not_allowed(turn_type, name, room.config.shape);
  }
  if (room.config.idempotency_required && request.idempotency_key.empty()) return idempotency_key_required();
  return std::nullopt;
}

// The turn an earlier request with `key` made, when the index names one still in the transcript.
const TurnRecord* replayed(const Room& room, const std::string& key) {
  const auto turn_id = room.idempotency.get(key);
  if (!turn_id) return nullptr;
  const auto found = std::find_if(room.transcript.rbegin(), room.transcript.rend(),
                                  [&](const TurnRecord& turn) { return turn.turn_id == *turn_id; });
  return found == room.transcript.rend() ? nullptr : &*found;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The payload of the `seq`-th turn: "__seq" added to an absent payload or an object; any other
// value kept as it is.
std::optional<Json> sequenced(std::optional<Json> payload, std::uint64_t seq) {
  if (!payload) payload = Json::object();
  if (payload->is_object()) (*payload)["__seq"] = seq;
  return payload;
}

void add_to_meters(Room& room, const TurnRecord& turn) {
  // Saturates like the counts: a sum of finite costs that overflows stays a number, where
  // infinity would be answered as null.
  if (turn.cost_usd && *turn.cost_usd > 0.0 && std::isfinite(*turn.cost_usd)) {
    room.cost_usd = std::min(room.cost_usd + *turn.cost_usd, std::numeric_limits<double>::max());
  }
  if (turn.tokens_used) room.tokens_used = saturating_add(room.tokens_used, *turn.tokens_used);
  room.turns_recorded = saturating_add(room.turns_recorded, 1);
}

std::string details_text(const agent_storage::StorageError& error) {
  std::string text = "{";
  for (const auto& [key, value] : error.details) {
    if (text.size() > 1) text += ", ";
    text += key + ": " + value;
  }
  return text + "}";
}

void log_failed_turn_store(const Room& room, const TurnRecord& turn, const agent_storage::StorageError& error) {
  agent_log::warn(kTurnRecordingLogTarget, "conversation_turn persist failed",
                  {{"conversation", room.config.name},
                   {"turn_id", turn.turn_id},
                   {"sender", turn.sender},
                   {"error", error.text()},
                   {"details", details_text(error)},
                   {"source", error.source ? error.source->text() : std::string("none")}});
}

}  // namespace

agent_async::Task<std::expected<TurnRecord, FrameworkError>> ConversationManager::record_turn(SpeechRequest request,
                                                                                              TurnType turn_type) {
  auto locked = co_await lock_for_writing(*this, request.tenant_id, request.name);
  if (!locked) co_return std::unexpected(std::move(locked).error());
  Room& room = locked->room();
  if (auto refused = refusal(room, request, turn_type)) co_return std::unexpected(std::move(*refused));
  if (!request.idempotency_key.empty()) {
    if (const TurnRecord* earlier = replayed(room, request.idempotency_key)) co_return *earlier;
  }
  auto turn_id = next_id(room.config.id_scheme);
  if (!turn_id) co_return std::unexpected(std::move(turn_id).error());
  const agent_async::WallTime wall = clock_->wall_now();
  const agent_async::MonotonicTime now = clock_->monotonic_now();

  TurnRecord turn;
  turn.turn_id = std::move(*turn_id);
  turn.conversation_id = conversation_id(room.config.tenant_id, room.config.name);
  turn.sender = std::move(request.sender);
  turn.addressees = std::move(request.addressees);
  turn.turn_type = turn_type;
  turn.in_reply_to = std::move(request.in_reply_to);
  turn.text = std::move(request.text);
  turn.payload = sequenced(std::move(request.payload), static_cast<std::uint64_t>(room.transcript.size()) + 1);
  turn.tokens_used = request.tokens_used;
  turn.cost_usd = request.cost_usd;
  turn.idempotency_key = std::move(request.idempotency_key);
  turn.final_pass = request.final_pass && turn_type == TurnType::pass;
  turn.emitted_at = agent_proto::time::format_rfc3339(wall, agent_proto::time::Fraction::when_nonzero,
                                                      agent_proto::time::UtcMark::plus_zero);
  room.transcript.push_back(turn);
  room.last_activity = now;
  add_to_meters(room, turn);
  if (!turn.idempotency_key.empty()) room.idempotency.record(turn.idempotency_key, turn.turn_id);
  if (room.floor_holder == turn.sender) room.floor_holder.reset();

  const std::string& name = room.config.name;
  metrics_.record_conversation_turn(name, turn.sender, agent_proto::encoding::text_of(turn_type));
  if (turn.cost_usd) metrics_.record_conversation_cost(name, *turn.cost_usd);
  if (turn.tokens_used) metrics_.record_conversation_tokens(name, *turn.tokens_used);

  // Stored before the lock goes, so that rows and meters reach the store in transcript order.
  if (room.config.transcript_persist == agent_proto::ConversationPersist::db) {
    const auto storage = co_await storage_handle();
    if (storage) {
      auto row = turn_row(room, turn, wall);
      auto stored = co_await storage->create_conversation_turn(std::move(row));
      if (!stored) log_failed_turn_store(room, turn, stored.error());
      auto meters = meters_row(room);
      auto ignored = co_await storage->update_conversation_meters(std::move(meters));
      static_cast<void>(ignored);
    }
  }

  // Checked on the room itself as of the turn's instant, in the same hold: a slow store must not
  // count as silence, and concurrent turns must not pass a cap.
  const TerminationInputs inputs{room.config.terminate_on, room.config.shape, room.transcript,
                                 room.config.participants, room.cost_usd,     room.tokens_used,
                                 room.last_activity};
  const auto reason = TerminationEngine::evaluate(inputs, now);
  if (!reason) co_return turn;
  Json closing = co_await mark_terminated(room, *reason);
  std::string tenant_id = room.config.tenant_id;
  std::string room_name = room.config.name;
  std::string kind = "terminated";
  locked->release();
  co_await emit_lifecycle(std::move(tenant_id), std::move(room_name), std::move(kind), std::move(closing));
  co_return turn;
}

agent_async::Task<std::expected<TurnRecord, FrameworkError>> ConversationManager::pass_turn(
    std::string tenant_id, std::string name, std::string worker, std::optional<std::string> reason, bool final) {
  SpeechRequest request;
  request.tenant_id = std::move(tenant_id);
  request.name = std::move(name);
  request.sender = std::move(worker);
  request.final_pass = final;
  if (reason || final) {
    Json payload = Json::object();
    if (reason) payload["reason"] = std::move(*reason);
    if (final) payload["final"] = true;
    request.payload = std::move(payload);
  }
  co_return co_await record_turn(std::move(request), TurnType::pass);
}

}  // namespace agent_runtime::conversation
