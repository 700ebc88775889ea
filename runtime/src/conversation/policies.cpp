/*
 * Picks the next speaker from a room's transcript according to its policy. Round robin counts
 * every turn, least active counts only the last `kLeastActiveWindow` turns, and address by name
 * follows the newest address turn that names another participant. All three come down to
 * `fewest_turns` when there is no narrower answer. `next_speaker` dispatches on the policy, and
 * every path yields no speaker when the participant list is empty.
 */
#include "agent_runtime/conversation/policies.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

namespace agent_runtime::conversation {
namespace {

using agent_proto::TurnRecord;
using agent_proto::TurnType;
using Turns = std::vector<TurnRecord>::const_iterator;

// The participant with the fewest turns in [first, last), the earliest listed among equals.
std::optional<std::string> fewest_turns(Turns first, Turns last, const std::vector<std::string>& participants) {
  if (participants.empty()) return std::nullopt;
  // Counts are kept by position in `participants`, and senders not in the list are ignored.
  std::vector<std::size_t> counts(participants.size(), 0);
  for (auto turn = first; turn != last; ++turn) {
    for (std::size_t i = 0; i < participants.size(); ++i) {
      if (participants[i] == turn->sender) ++counts[i];
    }
  }
  // `min_element` returns the first smallest count, so ties go to the earliest listed. With [a, b,
  // c] and turns a, b, a the counts are 2, 1, 0 and c is chosen; with turns a, b, c all counts are
  // 1 and a is chosen.
  const auto fewest = std::min_element(counts.begin(), counts.end());
  return participants[static_cast<std::size_t>(fewest - counts.begin())];
}

bool is_participant(const std::vector<std::string>& participants, const std::string& worker) {
  return std::find(participants.begin(), participants.end(), worker) != participants.end();
}

}  // namespace

std::optional<std::string> round_robin(const std::vector<TurnRecord>& transcript,
                                       const std::vector<std::string>& participants) {
  return fewest_turns(transcript.begin(), transcript.end(), participants);
}

std::optional<std::string> least_active(const std::vector<TurnRecord>& transcript,
                                        const std::vector<std::string>& participants, std::size_t window) {
  // When the transcript has no more than `window` turns, the window is the whole transcript; this
  // also keeps the offset below from reaching before `begin`.
  if (transcript.size() <= window) return round_robin(transcript, participants);
  return fewest_turns(transcript.end() - static_cast<std::ptrdiff_t>(window), transcript.end(), participants);
}

std::optional<std::string> address_by_name(const std::vector<TurnRecord>& transcript,
                                           const std::vector<std::string>& participants) {
  if (participants.empty()) return std::nullopt;
  // Walks from the newest turn back and looks only at address turns.
  for (auto turn = transcript.rbegin(); turn != transcript.rend(); ++turn) {
    if (turn->turn_type != TurnType::address) continue;
    for (const auto& addressee : turn->addressees) {
      // Skips a sender addressing itself and names outside the participants; the first remaining
      // addressee of the newest such turn wins.
      if (addressee != turn->sender && is_participant(participants, addressee)) return addressee;
    }
  }
  // No address turn names another participant, so the choice falls back to turn counts.
  return round_robin(transcript, participants);
}

std::optional<std::string> next_speaker(const agent_proto::ConversationPolicy& policy,
                                        const std::vector<TurnRecord>& transcript,
                                        const std::vector<std::string>& participants) {
  using agent_proto::ConversationPolicy;
  if (std::holds_alternative<ConversationPolicy::RoundRobin>(policy)) return round_robin(transcript, participants);
  if (std::holds_alternative<ConversationPolicy::LeastActive>(policy)) {
    return least_active(transcript, participants, kLeastActiveWindow);
  }
  if (std::holds_alternative<ConversationPolicy::AddressByName>(policy)) {
    return address_by_name(transcript, participants);
  }
  // Other policy alternatives name no speaker.
  return std::nullopt;
}

}  // namespace agent_runtime::conversation
