/*
 * Decides whether a conversation should close and merges requested criteria with defaults.
 * merge_termination fills each unset criterion from the defaults. It takes the defaults'
 * manual_only only when the request sets nothing. TerminationEngine::evaluate checks the criteria
 * in a fixed order and returns the first reason that holds: cost and token caps first (these apply
 * even to manual-only rooms), then turn cap, consecutive passes, convergence, all-have-spoken,
 * silence and quorum.
 */
#include "agent_runtime/conversation/termination.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <utility>

namespace agent_runtime::conversation {
namespace {

using agent_proto::TerminationCriteria;
using agent_proto::TerminationReason;
using agent_proto::TurnRecord;
using agent_proto::TurnType;

// Whether `requested` sets a criterion of its own, a quorum aside.
bool sets_any_criterion(const TerminationCriteria& requested) {
  // The quorum is left out here; merge_termination tests it on its own.
  return requested.turn_cap || requested.consecutive_passes || requested.convergence_count ||
         requested.silent_for_ms || requested.all_have_spoken_once || requested.cost_cap_usd || requested.token_cap ||
         requested.predicate || requested.manual_only;
}

// Only an unset field takes the fallback. A requested false or 0 stays, so a requested
// all_have_spoken_once of false beats a default of true.
template <class T>
void fill_from(std::optional<T>& value, const std::optional<T>& fallback) {
  if (!value) value = fallback;
}

bool is_pass(const TurnRecord& turn) { return turn.turn_type == TurnType::pass; }

// Returns participants.size() when the sender is not listed; callers treat that as "not a
// participant".
std::size_t index_of(const std::vector<std::string>& participants, const std::string& sender) {
  return static_cast<std::size_t>(std::find(participants.begin(), participants.end(), sender) - participants.begin());
}

// Passes count as speaking. The walk returns as soon as the missing count reaches 0, so a long
// transcript is rarely scanned to its end.
bool everyone_has_spoken(const std::vector<TurnRecord>& transcript, const std::vector<std::string>& participants) {
  std::vector<bool> spoken(participants.size(), false);
  std::size_t missing = participants.size();
  for (const auto& turn : transcript) {
    // A worker listed twice counts as one: every listing of it is marked.
    for (std::size_t i = 0; i < participants.size(); ++i) {
      if (!spoken[i] && participants[i] == turn.sender) {
        spoken[i] = true;
        --missing;
      }
    }
    if (missing == 0) return true;
  }
  return false;
}

// The number of participants whose newest turn is a final pass, walking from the newest turn
// and stopping once every participant has been met.
std::size_t final_passes(const std::vector<TurnRecord>& transcript, const std::vector<std::string>& participants) {
  std::vector<bool> met(participants.size(), false);
  std::size_t unmet = participants.size();
  std::size_t count = 0;
  for (auto turn = transcript.rbegin(); turn != transcript.rend() && unmet > 0; ++turn) {
    const std::size_t at = index_of(participants, turn->sender);
    // Senders outside the participants, and older turns of a participant already met, are skipped.
    // For example, with participants [a, b, c] and turns oldest to newest c final pass, a speak, b
    // speak, a final pass, the count is 2: a and c. b's newest turn is a speech.
    if (at == participants.size() || met[at]) continue;
    met[at] = true;
    --unmet;
    if (is_pass(*turn) && turn->final_pass) ++count;
  }
  return count;
}

bool last_turns_are_passes(const std::vector<TurnRecord>& transcript, std::uint32_t n) {
  // With n = 0, or fewer than n turns, the check never holds. With n = 3, turns [speak, pass,
  // pass, pass] hold, but [pass, speak, pass, pass] do not.
  if (n == 0 || transcript.size() < n) return false;
  return std::all_of(transcript.end() - n, transcript.end(), is_pass);
}

}  // namespace

TerminationCriteria merge_termination(TerminationCriteria requested, const TerminationCriteria& defaults) {
  const bool own_criteria = sets_any_criterion(requested);
  const bool quorum_only = requested.quorum_pass.has_value();
  TerminationCriteria merged = std::move(requested);
  fill_from(merged.turn_cap, defaults.turn_cap);
  fill_from(merged.consecutive_passes, defaults.consecutive_passes);
  fill_from(merged.convergence_count, defaults.convergence_count);
  fill_from(merged.silent_for_ms, defaults.silent_for_ms);
  fill_from(merged.cost_cap_usd, defaults.cost_cap_usd);
  fill_from(merged.token_cap, defaults.token_cap);
  fill_from(merged.predicate, defaults.predicate);
  fill_from(merged.quorum_pass, defaults.quorum_pass);
  fill_from(merged.all_have_spoken_once, defaults.all_have_spoken_once);
  // When the request sets any criterion or a quorum, its own manual_only is kept, even when it is
  // unset.
  if (!own_criteria && !quorum_only) merged.manual_only = defaults.manual_only;
  return merged;
}

std::optional<TerminationReason> TerminationEngine::evaluate(const TerminationInputs& in,
                                                             agent_async::MonotonicTime now) {
  const TerminationCriteria& c = in.criteria;
  // Comparisons with NaN are false, so a cap or meter that is not a number never holds.
  if (c.cost_cap_usd && in.cost_usd >= *c.cost_cap_usd) return TerminationReason::cost_cap;
  if (c.token_cap && in.tokens_used >= *c.token_cap) return TerminationReason::token_cap;
  // Caps close even a manual-only room. Every criterion below them is ignored when manual_only is
  // true.
  if (c.manual_only.value_or(false)) return std::nullopt;
  if (c.turn_cap) {
    // Only non-pass turns count toward the cap. With a cap of 4, three speeches and two passes
    // give 3, so the room stays open.
    const auto spoken = static_cast<std::uint64_t>(
        std::count_if(in.transcript.begin(), in.transcript.end(), [](const TurnRecord& t) { return !is_pass(t); }));
    if (spoken >= *c.turn_cap) return TerminationReason::turn_cap;
  }
  if (c.consecutive_passes && last_turns_are_passes(in.transcript, *c.consecutive_passes)) {
    return TerminationReason::consecutive_passes;
  }
  // Counts agree turns anywhere in the transcript, not only consecutive ones, and only for the
  // decision shape.
  if (c.convergence_count && in.shape == agent_proto::ConversationShape::decision) {
    const auto agreed = static_cast<std::uint64_t>(std::count_if(
        in.transcript.begin(), in.transcript.end(), [](const TurnRecord& t) { return t.turn_type == TurnType::agree; }));
    if (agreed >= *c.convergence_count) return TerminationReason::convergence_count;
  }
  if (c.all_have_spoken_once.value_or(false) && !in.participants.empty() && !in.transcript.empty() &&
      everyone_has_spoken(in.transcript, in.participants)) {
    return TerminationReason::all_have_spoken_once;
  }
  if (c.silent_for_ms) {
    // A clock reading earlier than the last activity counts as zero silence, and milliseconds are
    // truncated. Activity 1999.9 ms ago against a 2000 ms limit does not close the room.
    const auto silent = now > in.last_activity ? now - in.last_activity : agent_async::MonotonicTime::duration::zero();
    const auto silent_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
    if (silent_ms >= *c.silent_for_ms) return TerminationReason::silent_for;
  }
  // A quorum of 0 never closes the room, and neither does a room with no participants or no turns.
  if (c.quorum_pass && *c.quorum_pass > 0 && !in.participants.empty() && !in.transcript.empty() &&
      final_passes(in.transcript, in.participants) >= *c.quorum_pass) {
    return TerminationReason::quorum_terminate;
  }
  return std::nullopt;
}

}  // namespace agent_runtime::conversation
