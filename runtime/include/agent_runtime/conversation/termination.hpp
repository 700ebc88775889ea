#pragma once

// When a conversation room closes by itself. `merge_termination` completes a new room's closing
// criteria from its shape's defaults; `TerminationEngine::evaluate` decides, from a room's
// criteria and its state, whether one of them is met and with which reason the room closes.
// Both are pure: they read what they are given by reference, take no lock and never wait, so a
// caller may run them on a room it holds locked. Closing the room is the manager's `terminate`;
// the `predicate` criterion is carried and stored but never evaluated here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/clock.hpp"
#include "agent_proto/types/conversation_values.hpp"
#include "agent_proto/types/termination_criteria.hpp"
#include "agent_proto/types/termination_reason.hpp"
#include "agent_proto/types/turn_record.hpp"

namespace agent_runtime::conversation {

// merge_termination()
//
// The criteria of a new room: each criterion `requested` sets, else the shape default's. The one
// exception is `manual_only`: it is `requested`'s own value, and comes from `defaults` only when
// `requested` sets no criterion at all (none of turn cap, consecutive passes, convergence count,
// silence, all-have-spoken-once, cost cap, token cap, predicate or manual-only) and no quorum
// either; a request that sets only a quorum leaves it unset. So a shape's `manual_only` applies
// only to a room created without criteria. Consumes `requested`. Pure; never fails.
[[nodiscard]] agent_proto::TerminationCriteria merge_termination(agent_proto::TerminationCriteria requested,
                                                                 const agent_proto::TerminationCriteria& defaults);

// The state of a room that the closing criteria read, all by reference (typically the room's own
// fields under its lock). `participants` includes late joiners.
struct TerminationInputs {
  const agent_proto::TerminationCriteria& criteria;
  agent_proto::ConversationShape shape;
  const std::vector<agent_proto::TurnRecord>& transcript;
  const std::vector<std::string>& participants;
  double cost_usd;
  std::uint64_t tokens_used;
  agent_async::MonotonicTime last_activity;
};

class TerminationEngine {
 public:
  // The reason to close the room described by `in` at the monotonic instant `now`, or none. The
  // criteria are looked at in this order and the first that holds decides ("at least" throughout,
  // so reaching a cap closes):
  //   cost_cap_usd    the cost meter has reached it (a cap or meter that is not a number never);
  //   token_cap       the token meter has reached it;
  //   manual_only     true: none, the criteria below are not looked at;
  //   turn_cap        the transcript holds this many turns that are not passes (0 at once);
  //   consecutive_passes  n > 0 and the last n turns are all passes;
  //   convergence_count   decision rooms only: this many agree turns (0 at once);
  //   all_have_spoken_once  true, participants and transcript not empty, and every participant
  //                   sent at least one turn of any type;
  //   silent_for_ms   `now` lies this long after the last activity (0 at once; a `now` before
  //                   it counts as no time);
  //   quorum_pass     n > 0, participants and transcript not empty, and the newest turns of at
  //                   least n participants are passes marked final.
  // Pure; allocates nothing beyond one flag per participant; never fails.
  [[nodiscard]] static std::optional<agent_proto::TerminationReason> evaluate(const TerminationInputs& in,
                                                                             agent_async::MonotonicTime now);
};

}  // namespace agent_runtime::conversation
