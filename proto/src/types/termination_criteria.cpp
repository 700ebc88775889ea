/*
 * Maps all ten TerminationCriteria fields to same-named keys for the record codec, each one
 * defaulted, and instantiates that codec. The fields run from turn and pass counts through time,
 * cost and token caps to the predicate and quorum.
 */
#include "agent_proto/types/termination_criteria.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

// Every criterion is defaulted as well as optional: the array form may stop after any element.
template <>
struct encoding::Fields<TerminationCriteria> {
  // Because every field is defaulted, a record may name any subset of these criteria, including
  // none of them.
  static constexpr auto value = encoding::record("TerminationCriteria",
      encoding::field("turn_cap", &TerminationCriteria::turn_cap).defaulted(),
      encoding::field("consecutive_passes", &TerminationCriteria::consecutive_passes).defaulted(),
      encoding::field("convergence_count", &TerminationCriteria::convergence_count).defaulted(),
      encoding::field("silent_for_ms", &TerminationCriteria::silent_for_ms).defaulted(),
      encoding::field("all_have_spoken_once", &TerminationCriteria::all_have_spoken_once).defaulted(),
      encoding::field("manual_only", &TerminationCriteria::manual_only).defaulted(),
      encoding::field("cost_cap_usd", &TerminationCriteria::cost_cap_usd).defaulted(),
      encoding::field("token_cap", &TerminationCriteria::token_cap).defaulted(),
      encoding::field("predicate", &TerminationCriteria::predicate).defaulted(),
      encoding::field("quorum_pass", &TerminationCriteria::quorum_pass).defaulted());
};

// Uses the default access argument, unlike ModelDef and TurnRecord.
template struct encoding::RecordCodec<TerminationCriteria>;

}  // namespace agent_proto
