#include "agent_proto/schema/policy_enforcement_failure.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<PolicyEnforcementFailure> {
  static constexpr auto value = encoding::record("PolicyEnforcementFailure",
      encoding::field("field", &PolicyEnforcementFailure::field),
      encoding::field("policy", &PolicyEnforcementFailure::policy),
      encoding::field("layer", &PolicyEnforcementFailure::layer),
      encoding::field("reason", &PolicyEnforcementFailure::reason));
};

template struct encoding::RecordCodec<PolicyEnforcementFailure, encoding::Access::write_only>;

}  // namespace agent_proto
