/*
 * Applies per-field validation policies to an object value in place, then reports what still
 * fails. For each policy entry, PolicyEnforcer::apply looks at that field's sub-schema under the
 * schema's "properties". Depending on the policy, it records a failure, replaces the value with a
 * coerced one or with the sub-schema's "default", or erases the field. validate_again then
 * validates the whole changed value. Each remaining violation is reported under the policy of its
 * top-level field, or as an unguarded "fail" at the "default" layer. A value that is not an object
 * is only validated.
 */
#include "agent_proto/schema/policy_enforcement.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/schema/coercion.hpp"
#include "agent_proto/schema/schema_checks.hpp"
#include "agent_proto/schema/validator.hpp"
#include "schema_keyword.hpp"

namespace agent_proto::schema {
namespace {

using Failures = std::vector<PolicyEnforcementFailure>;
using Compiled = CompiledSchema;

constexpr std::string_view kRootField = "<root>";
constexpr std::string_view kDefaultLayer = "default";
constexpr std::string_view kPolicyFail = "policy-fail";
constexpr std::string_view kCoercionNotPossible = "coercion-not-possible";
constexpr std::string_view kNoFieldSubschema = "no-field-subschema";
constexpr std::string_view kNoDefaultInSchema = "no-default-in-schema";
constexpr std::string_view kCannotDropRequiredField = "cannot-drop-required-field";
constexpr std::string_view kPostApplyPrefix = "post-apply-validation-failed: ";

// A violation that no policy covers. Its field is the first path token, or "<root>" when the path
// has none, and the policy is the text of ValidationPolicy::fail.
PolicyEnforcementFailure unguarded_failure(const ValidationError& violation) {
  return PolicyEnforcementFailure{top_field_from_path(violation.path).value_or(std::string(kRootField)),
                                  std::string(encoding::text_of(ValidationPolicy::fail)), std::string(kDefaultLayer),
                                  violation.message};
}

// Whether `field_value` violates the field's sub-schema `sub_schema`. The sub-schema is
// evaluated where it stands in the whole schema; when the whole schema does not compile it is
// compiled alone. A sub-schema that does not compile counts as satisfied.
bool violates(const Compiled& compiled, std::string_view field, const Json& sub_schema, const Json& field_value) {
  // Asks the compiled whole schema for the field's property validator, so references inside the
  // sub-schema resolve against the whole document. The lone compile is used only when that is
  // unavailable.
  if (compiled) {
    if (const auto property = compiled->property(field)) return !property->is_valid(field_value);
  }
  const auto alone = Validator::compile(sub_schema);
  return alone && !alone->is_valid(field_value);
}

class PolicyEnforcer {
 public:
  PolicyEnforcer(Json& value, const Json& schema, const Compiled& compiled)
      : value_(value), schema_(schema), compiled_(compiled) {}

  Failures run(const ValidationPolicyMap& policies) {
    // Fields cannot be named on a non-object, so policies are not applied. Every violation is
    // reported as unguarded, and nothing is reported when the schema did not compile.
    if (!value_.is_object()) {
      if (compiled_) {
        for (const auto& violation : compiled_->validate(value_)) failures_.push_back(unguarded_failure(violation));
      }
      return std::move(failures_);
    }
    const Json* properties = detail::keyword_of(schema_, "properties");
    // The map holds its fields in ascending byte order.
    for (const auto& [field, entry] : policies) {
      apply(field, entry, properties == nullptr ? nullptr : detail::keyword_of(*properties, field));
    }
    // Runs after every field is handled, so substituted defaults and anything else apply left
    // invalid are caught here.
    validate_again(policies);
    return std::move(failures_);
  }

 private:
  // Handles one field. A present field with a sub-schema is acted on only when it violates that
  // sub-schema. An absent field is acted on only when the schema's top-level "required" names it.
  // A present field without a sub-schema is left alone.
  void apply(const std::string& field, const ResolvedValidationPolicy& entry, const Json* sub_schema) {
    const bool present = value_.contains(field);
    const bool required = field_is_required(schema_, field);
    const auto fail = [&](std::string_view reason) {
      failures_.push_back(PolicyEnforcementFailure{field, std::string(encoding::text_of(entry.policy)), entry.layer,
                                                   std::string(reason)});
    };
    if (sub_schema != nullptr && present) {
      if (!violates(compiled_, field, *sub_schema, value_[field])) return;
      switch (entry.policy) {
        case ValidationPolicy::fail:
          return fail(kPolicyFail);
        case ValidationPolicy::coerce: {
          auto converted = coerce_value(value_[field], *sub_schema);
          // The coerced value is checked again before it is written. A conversion that still
          // violates the sub-schema leaves the original value in place and is reported as
          // "coercion-not-possible".
          if (!converted || violates(compiled_, field, *sub_schema, *converted)) return fail(kCoercionNotPossible);
          value_[field] = std::move(*converted);
          return;
        }
        case ValidationPolicy::default_:
          if (const Json* fallback = detail::keyword_of(*sub_schema, "default")) {
            // The default is copied without being checked against the sub-schema here. If it does
            // not satisfy the schema, validate_again reports it.
            value_[field] = *fallback;
            return;
          }
          return fail(kNoDefaultInSchema);
        case ValidationPolicy::drop_field:
          // Erasing a required field would only trade one violation for another, so it is refused
          // instead.
          if (required) return fail(kCannotDropRequiredField);
          value_.erase(field);
          return;
      }
      return;
    }
    // From here on the field is absent and required, which is the only other case that takes
    // action.
    if (present || !required) return;
    switch (entry.policy) {
      case ValidationPolicy::fail:
        return fail(kPolicyFail);
      case ValidationPolicy::coerce:
        // Nothing can be coerced into an absent field. The reason only tells whether a sub-schema
        // existed.
        return fail(sub_schema != nullptr ? kCoercionNotPossible : kNoFieldSubschema);
      case ValidationPolicy::default_:
        if (sub_schema == nullptr) return fail(kNoFieldSubschema);
        if (const Json* fallback = detail::keyword_of(*sub_schema, "default")) {
          value_[field] = *fallback;
          return;
        }
        return fail(kNoDefaultInSchema);
      case ValidationPolicy::drop_field:
        return fail(kCannotDropRequiredField);
    }
  }

  // A violation whose top-level field has a policy keeps that policy and layer, and its reason
  // carries the "post-apply-validation-failed: " prefix. Any other violation is unguarded.
  void validate_again(const ValidationPolicyMap& policies) {
    if (!compiled_) return;
    for (const auto& violation : compiled_->validate(value_)) {
      const auto field = top_field_from_path(violation.path);
      PolicyEnforcementFailure failure = unguarded_failure(violation);
      if (field) {
        if (const auto entry = policies.find(*field); entry != policies.end()) {
          failure.policy = std::string(encoding::text_of(entry->second.policy));
          failure.layer = entry->second.layer;
          failure.reason = std::string(kPostApplyPrefix) + violation.message;
        }
      }
      // Skips a failure with the same field and reason as one already recorded. For example, two
      // violations under "/a" with the same message produce one entry.
      const bool repeated = std::any_of(failures_.begin(), failures_.end(), [&](const PolicyEnforcementFailure& f) {
        return f.field == failure.field && f.reason == failure.reason;
      });
      if (!repeated) failures_.push_back(std::move(failure));
    }
  }

  // These are references to the caller's arguments, so the enforcer must not outlive them. run
  // moves failures_ out, so each enforcer is meant for one run.
  Json& value_;
  const Json& schema_;
  const Compiled& compiled_;
  Failures failures_;
};

// No failures means success. Otherwise the failures are returned in the order they were recorded.
std::expected<void, Failures> finish(Failures failures) {
  if (failures.empty()) return {};
  return std::unexpected(std::move(failures));
}

}  // namespace

std::expected<void, Failures> enforce_validation_policies(Json& value, const Json& schema,
                                                         const ValidationPolicyMap& policies) {
  // Compiled once here and shared by every sub-schema check and by the final validation.
  const Compiled compiled = Validator::compile(schema);
  return finish(PolicyEnforcer(value, schema, compiled).run(policies));
}

std::expected<void, Failures> enforce_validation_policies(Json& value, const Json& schema,
                                                         const ValidationPolicyMap& policies, const CompiledSchema& compiled) {
  return finish(PolicyEnforcer(value, schema, compiled).run(policies));
}

}  // namespace agent_proto::schema
