#pragma once

// The criteria under which a conversation room closes by itself. Every criterion is optional; an
// absent one takes no part. How present criteria are evaluated, and with which reason a room
// closes, is the conversation service's. The criteria are read from the `terminate_on` of a
// create request (a JSON value) and from the room row's stored text, and written to both.

#include <cstdint>
#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct TerminationCriteria {
  std::optional<std::uint32_t> turn_cap;            // turns, passes not counted
  std::optional<std::uint32_t> consecutive_passes;  // passes in a row
  std::optional<std::uint32_t> convergence_count;   // agree turns, in a decision room
  std::optional<std::uint64_t> silent_for_ms;       // milliseconds without activity
  std::optional<bool> all_have_spoken_once;
  std::optional<bool> manual_only;
  std::optional<double> cost_cap_usd;  // US dollars
  std::optional<std::uint64_t> token_cap;
  std::optional<std::string> predicate;
  std::optional<std::uint32_t> quorum_pass;  // participants whose latest turn is a final pass

  friend bool operator==(const TerminationCriteria&, const TerminationCriteria&) = default;
};

// Read from an object (no field required; null reads as absent; a key given twice in text fails
// with "duplicate field `{}`", even after a null) or from an array of up to ten values in
// declaration order, the missing trailing ones absent. Written with the present fields only, so
// criteria with nothing set are an empty object; a cost cap that is not finite is written as null.
template <>
struct encoding::Codec<TerminationCriteria> : encoding::RecordCodec<TerminationCriteria> {};
extern template struct encoding::RecordCodec<TerminationCriteria>;

}  // namespace agent_proto
