#pragma once

// Enforcement of validation policies on one node input or output: each top-level field with a
// policy that violates its schema (or is required and missing) is failed, coerced, defaulted or
// dropped; then the whole value is validated again and what still violates the schema is
// reported. Callers turn a failure list into FrameworkError::policy_validation_failed.

#include <expected>
#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/policy_enforcement_failure.hpp"
#include "agent_proto/schema/validation_policy.hpp"
#include "agent_proto/schema/validator.hpp"

namespace agent_proto::schema {

// Applies `policies` to `value` against `schema`, changing `value` in place (fields replaced,
// added or removed; also when failures are returned). Success when no failure remains, else
// the failures: first those of the policies, in ascending order of field names, then one for
// each violation left in the changed value, under its top-level field ("<root>" for the value
// as a whole), with the reason "post-apply-validation-failed: {message}" when that field has a
// policy and the violation's message otherwise; a failure with the field and reason of an
// earlier one is not repeated. A value that is not an object gets no policies: each violation
// is one failure. A schema that does not compile reports nothing. A field's own sub-schema is
// evaluated within the whole schema, so its references and draft are the schema's. Reasons:
// "policy-fail", "coercion-not-possible", "no-field-subschema", "no-default-in-schema",
// "cannot-drop-required-field". Pure apart from `value`; any thread. The second form takes
// `compiled`, the compile outcome of `schema` made earlier, and compiles nothing more unless that
// outcome is an error (a field's sub-schema is then compiled alone, as in the first form).
[[nodiscard]] std::expected<void, std::vector<PolicyEnforcementFailure>> enforce_validation_policies(
    Json& value, const Json& schema, const ValidationPolicyMap& policies);
[[nodiscard]] std::expected<void, std::vector<PolicyEnforcementFailure>> enforce_validation_policies(
    Json& value, const Json& schema, const ValidationPolicyMap& policies, const CompiledSchema& compiled);

}  // namespace agent_proto::schema
