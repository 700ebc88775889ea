#include "agent_proto/schema/policy_enforcement_failure.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<PolicyEnforcementFailure> {
  static constexpr auto value = encoding::record("PolicyEnforcementFailure",
      // Declared in byte order of the keys, so that text written straight reads as the JSON
      // value does: "field", "layer", "policy", "reason".
      encoding::field("field", &PolicyEnforcementFailure::field),
      encoding::field("layer", &PolicyEnforcementFailure::layer),
      encoding::field("policy", &PolicyEnforcementFailure::policy),
      encoding::field("reason", &PolicyEnforcementFailure::reason));
};

template struct encoding::RecordCodec<PolicyEnforcementFailure, encoding::Access::write_only>;

}  // namespace agent_proto
