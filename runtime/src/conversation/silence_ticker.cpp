// The rooms' background work: the periodic sweep that closes silent rooms and passes over
// speakers who let their turn time out, and the reaction to a participant's crash.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/timer_duration.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/crash_reaction.hpp"
#include "agent_runtime/conversation/policies.hpp"
#include "agent_runtime/conversation/termination.hpp"
#include "conversation/room_access.hpp"

namespace agent_runtime::conversation {

// Outside the anonymous namespace, since coroutine frames hold them.
// What a sweep decided for one room under its lock.
struct SweepDecision {
  std::vector<std::string> candidates;  // to pass over; empty when the turn has not timed out
  agent_proto::ParticipantCrashPolicy crash_policy = agent_proto::ParticipantCrashPolicy::auto_pass;
  std::optional<agent_proto::TerminationReason> reason;
};

// A room a crash reaches, and its policy.
struct CrashedRoom {
  RoomKey key;
  agent_proto::ParticipantCrashPolicy policy;
};

namespace {

namespace asio = boost::asio;
using agent_proto::TurnRecord;
using agent_proto::TurnType;

// Whether the sweep could ever act on a room with `config`.
bool sweepable(const agent_proto::ConversationConfig& config) {
  const agent_proto::TerminationCriteria& c = config.terminate_on;
  return c.silent_for_ms || c.cost_cap_usd || c.token_cap || c.quorum_pass || c.turn_cap || c.consecutive_passes ||
         c.convergence_count || c.all_have_spoken_once.value_or(false) || config.turn_timeout_ms != 0;
}

// Whole milliseconds from `since` to `now`; 0 when `now` is earlier.
std::uint64_t elapsed_ms(agent_async::MonotonicTime since, agent_async::MonotonicTime now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

void add_once(std::vector<std::string>& list, const std::string& worker) {
  if (!is_listed(list, worker)) list.push_back(worker);
}

// Whom a timed-out turn passes over, in order: the floor holder, the policy's choice, then the
// addressees of the newest address turn that are participants and have not spoken (other than
// passing) since it.
std::vector<std::string> timeout_candidates(const Room& room) {
  std::vector<std::string> candidates;
  if (room.floor_holder) candidates.push_back(*room.floor_holder);
  if (auto next = next_speaker(room.config.policy, room.transcript, room.config.participants)) add_once(candidates, *next);
  std::vector<std::string> spoken_since;
  for (auto turn = room.transcript.rbegin(); turn != room.transcript.rend(); ++turn) {
    if (turn->turn_type == TurnType::pass) continue;
    if (turn->turn_type == TurnType::address && !turn->addressees.empty()) {
      for (const auto& addressee : turn->addressees) {
        if (is_listed(room.config.participants, addressee) && !is_listed(spoken_since, addressee)) {
          add_once(candidates, addressee);
        }
      }
      break;
    }
    add_once(spoken_since, turn->sender);
  }
  return candidates;
}

SweepDecision decide(const Room& room, agent_async::MonotonicTime now) {
  SweepDecision decision;
  decision.crash_policy = room.config.participant_crash_policy;
  const std::uint64_t timeout = room.config.turn_timeout_ms;
  if (timeout != 0 && elapsed_ms(room.last_activity, now) >= timeout) decision.candidates = timeout_candidates(room);
  const TerminationInputs inputs{room.config.terminate_on, room.config.shape, room.transcript,
                                 room.config.participants, room.cost_usd,     room.tokens_used,
                                 room.last_activity};
  decision.reason = TerminationEngine::evaluate(inputs, now);
  return decision;
}

agent_async::Task<void> notify_rooms(std::shared_ptr<ConversationManager> manager, std::string worker,
                                     std::optional<std::string> tenant_id) {
  co_await manager->notify_worker_crashed(std::move(worker), std::move(tenant_id));
}

}  // namespace

workflow::WorkerCrashHook crash_hook(std::shared_ptr<ConversationManager> manager, bool multi_tenant) {
  return [manager = std::move(manager), multi_tenant](std::string worker, std::string org_id) {
    std::optional<std::string> tenant_id;
    if (multi_tenant) tenant_id = std::move(org_id);
    return notify_rooms(manager, std::move(worker), std::move(tenant_id));
  };
}

CrashOutcome outcome_for(agent_proto::ParticipantCrashPolicy policy, std::string worker) {
  switch (policy) {
    case agent_proto::ParticipantCrashPolicy::auto_pass:
      return CrashOutcome{CrashOutcome::Kind::auto_pass, std::move(worker), "crashed"};
    case agent_proto::ParticipantCrashPolicy::terminate:
      return CrashOutcome{CrashOutcome::Kind::terminate, {}, {}};
    case agent_proto::ParticipantCrashPolicy::wait:
      break;
  }
  return CrashOutcome{CrashOutcome::Kind::wait, {}, {}};
}

agent_async::Task<void> ConversationManager::run_silent_for_ticker(std::shared_ptr<ConversationManager> manager,
                                                                   std::uint64_t period_ms) {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      agent_async::timer_ms(std::max<std::uint64_t>(period_ms, 1)));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
    co_await manager->sweep_silent_rooms();
    // Ticks that passed during the sweep are skipped, not caught up.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next += period * ((now - next) / period + 1);
  }
}

agent_async::Task<void> ConversationManager::sweep_silent_rooms() {
  const agent_async::MonotonicTime now = clock_->monotonic_now();
  for (const auto& [key, room] : snapshot()) {
    auto guard = room->lock.try_read();
    if (!guard) guard = co_await room->lock.read();
    if (!guard) co_return;
    if (room->room.withdrawn || room->room.terminated || !sweepable(room->room.config)) continue;
    const SweepDecision decision = decide(room->room, now);
    guard.reset();

    if (!decision.candidates.empty()) {
      if (decision.crash_policy == agent_proto::ParticipantCrashPolicy::terminate) {
        auto closed = co_await terminate(key.tenant_id, key.name, agent_proto::TerminationReason::participant_crash);
        static_cast<void>(closed);
        continue;
      }
      bool passed = false;
      for (const auto& candidate : decision.candidates) {
        std::optional<std::string> reason = "turn_timeout";
        auto turn = co_await pass_turn(key.tenant_id, key.name, candidate, std::move(reason), false);
        passed = passed || turn.has_value();
      }
      // Passes that were all refused leave the room as it was: its criteria still decide.
      if (passed) continue;
    }
    if (decision.reason) {
      auto closed = co_await terminate(key.tenant_id, key.name, *decision.reason);
      static_cast<void>(closed);
    }
  }
}

agent_async::Task<void> ConversationManager::notify_worker_crashed(std::string worker,
                                                                   std::optional<std::string> tenant_id) {
  std::vector<CrashedRoom> affected;
  // The snapshot holds no shard, so awaiting each room's lock here holds up no other room.
  for (const auto& [key, room] : snapshot()) {
    if (tenant_id && key.tenant_id != *tenant_id) continue;
    auto guard = room->lock.try_read();
    if (!guard) guard = co_await room->lock.read();
    if (!guard) co_return;
    if (!room->room.withdrawn && is_listed(room->room.config.participants, worker)) {
      affected.push_back(CrashedRoom{key, room->room.config.participant_crash_policy});
    }
  }
  for (const auto& room : affected) {
    const CrashOutcome outcome = outcome_for(room.policy, worker);
    if (outcome.kind == CrashOutcome::Kind::auto_pass) {
      std::optional<std::string> reason = outcome.reason;
      auto turn = co_await pass_turn(room.key.tenant_id, room.key.name, outcome.worker, std::move(reason), false);
      static_cast<void>(turn);
    } else if (outcome.kind == CrashOutcome::Kind::terminate) {
      auto closed = co_await terminate(room.key.tenant_id, room.key.name, agent_proto::TerminationReason::participant_crash);
      static_cast<void>(closed);
    }
  }
}

}  // namespace agent_runtime::conversation
