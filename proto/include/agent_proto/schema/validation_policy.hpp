#pragma once

// What happens to a top-level field of a node's input or output that does not fit its schema:
// fail, coerce it to the declared type, replace it with the schema's default, or drop it. A
// resolved policy also names the level (worker declaration, run option, ...) that supplied it.
// The policy map is keyed by plain top-level field names, never split at dots. What each policy
// does is enforce_validation_policies (policy_enforcement.hpp).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

// Written as its name: "fail", "coerce", "default", "drop_field". `default` is a C++ keyword,
// hence `default_`.
enum class ValidationPolicy : std::uint8_t { fail, coerce, default_, drop_field };

template <>
struct encoding::EnumTexts<ValidationPolicy> {
  static constexpr std::array<std::string_view, 4> texts{"fail", "coerce", "default", "drop_field"};
};

// One entry of the policy map: the policy, and the level that supplied it (copied into failure
// records unchanged).
struct ResolvedValidationPolicy {
  ValidationPolicy policy = ValidationPolicy::fail;
  std::string layer;

  friend bool operator==(const ResolvedValidationPolicy&, const ResolvedValidationPolicy&) = default;
};

// Top-level field name → its policy, in ascending byte order of the names.
using ValidationPolicyMap = std::map<std::string, ResolvedValidationPolicy>;

}  // namespace agent_proto
