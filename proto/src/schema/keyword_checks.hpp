#pragma once

// Evaluation of a compiled schema against one instance: every keyword's check, the applicators
// that descend into members and items or apply subschemas in place, the dynamic scope that
// $dynamicRef and $recursiveRef search, and the record of evaluated members and items that
// "unevaluatedProperties" and "unevaluatedItems" read.

#include <vector>

#include "agent_proto/error/validation_error.hpp"
#include "agent_proto/json/json.hpp"
#include "compiled_schema.hpp"

namespace agent_proto::schema::detail {

// Whether `instance` is valid under `root`. With `errors` set, every violation is appended to
// it in evaluation order; without, evaluation stops at the first violation. Recursion is bounded
// by kMaxEvaluationDepth nested node evaluations, the total work by the evaluation budget.
[[nodiscard]] bool evaluate_schema(const Node& root, const Json& instance, std::vector<ValidationError>* errors);

}  // namespace agent_proto::schema::detail
