#pragma once

// One failed validation policy of a node's input or output: which field, which policy, at which
// layer, and why. The enforcement of validation policies produces lists of them; errors built
// by FrameworkError::policy_validation_failed carry them in their details. Written only.

#include <string>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct PolicyEnforcementFailure {
  std::string field;
  std::string policy;
  std::string layer;
  std::string reason;

  friend bool operator==(const PolicyEnforcementFailure&, const PolicyEnforcementFailure&) = default;
};

template <>
struct encoding::Codec<PolicyEnforcementFailure>
    : encoding::RecordCodec<PolicyEnforcementFailure, encoding::Access::write_only> {};
extern template struct encoding::RecordCodec<PolicyEnforcementFailure, encoding::Access::write_only>;

}  // namespace agent_proto
