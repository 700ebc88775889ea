/*
 * Tests enforce_validation_policies, which repairs a JSON object in place, field by field,
 * following a per-field policy (coerce, fail, default or drop_field), and then validates the
 * result against the schema. run executes each case twice: once letting the call compile the
 * schema, and once passing a compile outcome made beforehand. Both passes must leave the same
 * value and return the same ordered failures. A failure names the field, the policy, the layer the
 * policy came from and a reason. Violations that no policy covers are reported under policy "fail"
 * and layer "default".
 */
#include "agent_proto/schema/policy_enforcement.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto::schema {
namespace {

using test_support::parsed;

// The layer defaults to "worker", so most expected failures carry that layer. A case that passes
// "run" shows the layer is copied into its failures unchanged.
ResolvedValidationPolicy policy(ValidationPolicy p, std::string layer = "worker") {
  return ResolvedValidationPolicy{p, std::move(layer)};
}

// These shared schemas are a plain optional integer field, plus three schemas that require "n" and
// differ in whether its subschema has a default of 5, has no default, or is absent from
// properties.
constexpr std::string_view kIntegerField = R"({"type":"object","properties":{"n":{"type":"integer"}}})";
constexpr std::string_view kRequiredWithDefault =
    R"({"type":"object","properties":{"n":{"type":"integer","default":5}},"required":["n"]})";
constexpr std::string_view kRequiredWithoutDefault =
    R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})";
constexpr std::string_view kRequiredUndescribed = R"({"type":"object","properties":{},"required":["n"]})";

// Expected failures are compared as a whole vector, so both their content and their order matter.
struct Case {
  std::string_view name;
  std::string_view schema;
  std::string_view value;
  ValidationPolicyMap policies;
  // The value after enforcement.
  std::string_view result;
  std::vector<PolicyEnforcementFailure> failures;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool compiled_before : {false, true}) {
      SCOPED_TRACE(compiled_before ? "compiled before" : "compiled by the call");
      Json value = parsed(c.value);
      const Json schema = parsed(c.schema);
      // Both passes compile the schema, but only the second hands that outcome to the call.
      const CompiledSchema compiled = Validator::compile(schema);
      const auto outcome = compiled_before ? enforce_validation_policies(value, schema, c.policies, compiled)
                                           : enforce_validation_policies(value, schema, c.policies);
      // The value is checked even when enforcement fails, because repairs are made in place. A
      // field that could not be repaired is expected back as it arrived.
      EXPECT_TRUE(json::exact_equal(value, parsed(c.result))) << json::dump(value);
      if (c.failures.empty()) {
        EXPECT_TRUE(outcome.has_value());
        continue;
      }
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), c.failures);
    }
  }
}

// The coerce cases turn text into the schema's type: "42" becomes 42, "high" becomes the enum
// member "High", and "1e3" becomes 1000.0. Meanwhile "4x" and "nan" stay as they were and fail
// twice. default writes the schema's default even when that default breaks the field's own type,
// and validation then reports it. drop_field removes an invalid optional field, refuses a required
// one and leaves a valid field alone. A present null counts as present and not an integer, so it
// is removed.
TEST(PolicyEnforcementTest, RepairsOrFailsEachField) {
  // Each failed repair is followed by a second failure for the same field, from validating the
  // value afterwards. Here that is the untouched "4x" checked against its integer type.
  const std::string post_apply_integer = R"(post-apply-validation-failed: "4x" is not of type "integer")";
  run({
      {"CoerceText", kIntegerField, R"({"n":"42"})", {{"n", policy(ValidationPolicy::coerce)}}, R"({"n":42})", {}},
      {"CoerceFails",
       kIntegerField,
       R"({"n":"4x"})",
       {{"n", policy(ValidationPolicy::coerce)}},
       R"({"n":"4x"})",
       {{"n", "coerce", "worker", "coercion-not-possible"}, {"n", "coerce", "worker", post_apply_integer}}},
      {"CoercedNanFailsAgain",
       R"({"properties":{"x":{"type":"number"}}})",
       R"({"x":"nan"})",
       {{"x", policy(ValidationPolicy::coerce)}},
       R"({"x":"nan"})",
       {{"x", "coerce", "worker", "coercion-not-possible"},
        {"x", "coerce", "worker", R"(post-apply-validation-failed: "nan" is not of type "number")"}}},
      {"CoerceToEnumMember", R"({"properties":{"level":{"type":"string","enum":["Low","High"]}}})",
       R"({"level":"high"})", {{"level", policy(ValidationPolicy::coerce)}}, R"({"level":"High"})", {}},
      {"CoerceExponent", R"({"properties":{"x":{"type":"number"}}})", R"({"x":"1e3"})",
       {{"x", policy(ValidationPolicy::coerce)}}, R"({"x":1000.0})", {}},
      {"Fail",
       kIntegerField,
       R"({"n":"4x"})",
       {{"n", policy(ValidationPolicy::fail, "run")}},
       R"({"n":"4x"})",
       {{"n", "fail", "run", "policy-fail"}, {"n", "fail", "run", post_apply_integer}}},
      {"DefaultReplaces", kRequiredWithDefault, R"({"n":"x"})", {{"n", policy(ValidationPolicy::default_)}},
       R"({"n":5})", {}},
      {"DefaultMissing",
       kIntegerField,
       R"({"n":"4x"})",
       {{"n", policy(ValidationPolicy::default_)}},
       R"({"n":"4x"})",
       {{"n", "default", "worker", "no-default-in-schema"}, {"n", "default", "worker", post_apply_integer}}},
      {"DefaultNotValidatedAgain", R"({"properties":{"n":{"type":"integer","default":"x"}}})", R"({"n":1.5})",
       {{"n", policy(ValidationPolicy::default_)}}, R"({"n":"x"})",
       {{"n", "default", "worker", R"(post-apply-validation-failed: "x" is not of type "integer")"}}},
      {"DropOptional", kIntegerField, R"({"n":"4x","m":1})", {{"n", policy(ValidationPolicy::drop_field)}},
       R"({"m":1})", {}},
      {"DropRequired",
       kRequiredWithoutDefault,
       R"({"n":"4x"})",
       {{"n", policy(ValidationPolicy::drop_field)}},
       R"({"n":"4x"})",
       {{"n", "drop_field", "worker", "cannot-drop-required-field"}, {"n", "drop_field", "worker", post_apply_integer}}},
      {"ValidFieldUntouched", kIntegerField, R"({"n":3})", {{"n", policy(ValidationPolicy::drop_field)}},
       R"({"n":3})", {}},
      {"PresentNullCountsAsPresent", kIntegerField, R"({"n":null})", {{"n", policy(ValidationPolicy::drop_field)}},
       "{}", {}},
  });
}

// An absent required field gets two failures. The first is the policy's own reason for the field.
// The second comes from validation and sits under "<root>" with policy "fail" and layer "default",
// since no field policy covers it. Only default with a schema default of 5 fills the gap. When
// properties lacks the field, coerce and default report "no-field-subschema", while fail and
// drop_field give their usual reasons. A present or optional field with no subschema yields no
// failure.
TEST(PolicyEnforcementTest, HandlesRequiredFieldsThatAreMissing) {
  const std::string root_missing = R"("n" is a required property)";
  run({
      {"DefaultAddsField", kRequiredWithDefault, "{}", {{"n", policy(ValidationPolicy::default_)}}, R"({"n":5})", {}},
      {"DefaultWithoutDefault",
       kRequiredWithoutDefault,
       "{}",
       {{"n", policy(ValidationPolicy::default_)}},
       "{}",
       {{"n", "default", "worker", "no-default-in-schema"}, {"<root>", "fail", "default", root_missing}}},
      {"Fail",
       kRequiredWithoutDefault,
       "{}",
       {{"n", policy(ValidationPolicy::fail)}},
       "{}",
       {{"n", "fail", "worker", "policy-fail"}, {"<root>", "fail", "default", root_missing}}},
      {"Coerce",
       kRequiredWithoutDefault,
       "{}",
       {{"n", policy(ValidationPolicy::coerce)}},
       "{}",
       {{"n", "coerce", "worker", "coercion-not-possible"}, {"<root>", "fail", "default", root_missing}}},
      {"Drop",
       kRequiredWithoutDefault,
       "{}",
       {{"n", policy(ValidationPolicy::drop_field)}},
       "{}",
       {{"n", "drop_field", "worker", "cannot-drop-required-field"}, {"<root>", "fail", "default", root_missing}}},
      {"UndescribedFail",
       kRequiredUndescribed,
       "{}",
       {{"n", policy(ValidationPolicy::fail)}},
       "{}",
       {{"n", "fail", "worker", "policy-fail"}, {"<root>", "fail", "default", root_missing}}},
      {"UndescribedCoerce",
       kRequiredUndescribed,
       "{}",
       {{"n", policy(ValidationPolicy::coerce)}},
       "{}",
       {{"n", "coerce", "worker", "no-field-subschema"}, {"<root>", "fail", "default", root_missing}}},
      {"UndescribedDefault",
       kRequiredUndescribed,
       "{}",
       {{"n", policy(ValidationPolicy::default_)}},
       "{}",
       {{"n", "default", "worker", "no-field-subschema"}, {"<root>", "fail", "default", root_missing}}},
      {"UndescribedDrop",
       kRequiredUndescribed,
       "{}",
       {{"n", policy(ValidationPolicy::drop_field)}},
       "{}",
       {{"n", "drop_field", "worker", "cannot-drop-required-field"}, {"<root>", "fail", "default", root_missing}}},
      {"UndescribedPresent", kRequiredUndescribed, R"({"n":[1,{}]})", {{"n", policy(ValidationPolicy::fail)}},
       R"({"n":[1,{}]})", {}},
      {"UndescribedOptional", R"({"properties":{}})", "{}", {{"n", policy(ValidationPolicy::fail)}}, "{}", {}},
      {"DescribedOptional", kIntegerField, "{}", {{"n", policy(ValidationPolicy::fail)}}, "{}", {}},
  });
}

// Violations outside the policy map are still reported under their top field, with policy "fail"
// and layer "default". Array items appear as "0" and "1", a non-object instance as "<root>", and
// two items breaking one const as a single message. Failures sort by field in byte order, so "B"
// comes before "a", which comes before "b". Here every policy failure precedes the post-apply
// ones. A dotted key is not split, so "a.b" matches nothing and the nested error falls under "a".
// A schema that does not compile yields no failures and leaves the value alone.
TEST(PolicyEnforcementTest, ReportsWhatTheSchemaStillRefuses) {
  run({
      {"NotAnObject",
       R"({"type":"object"})",
       "[1,2]",
       {{"n", policy(ValidationPolicy::coerce)}},
       "[1,2]",
       {{"<root>", "fail", "default", R"([1,2] is not of type "object")"}}},
      {"NotAnObjectEveryViolation",
       R"({"type":"array","items":{"type":"string"}})",
       "[1,2]",
       {},
       "[1,2]",
       {{"0", "fail", "default", R"(1 is not of type "string")"}, {"1", "fail", "default", R"(2 is not of type "string")"}}},
      {"EmptyPolicyMap",
       R"({"properties":{"a":{"type":"string"},"b":{"maximum":1}}})",
       R"({"a":1,"b":2})",
       {},
       R"({"a":1,"b":2})",
       {{"a", "fail", "default", R"(1 is not of type "string")"}, {"b", "fail", "default", "2 is greater than the maximum of 1"}}},
      {"RepeatedViolationOnce",
       R"({"properties":{"a":{"items":{"const":0},"minItems":3}}})",
       R"({"a":[1,1]})",
       {},
       R"({"a":[1,1]})",
       {{"a", "fail", "default", "1 is not equal to the constant 0"}, {"a", "fail", "default", "[1,1] has fewer than 3 items"}}},
      {"FieldsInByteOrder",
       R"({"properties":{"b":{"type":"integer"},"B":{"type":"integer"},"a":{"type":"integer"}}})",
       R"({"a":"x","b":"x","B":"x"})",
       {{"b", policy(ValidationPolicy::fail)}, {"a", policy(ValidationPolicy::fail)}, {"B", policy(ValidationPolicy::fail)}},
       R"({"a":"x","b":"x","B":"x"})",
       {{"B", "fail", "worker", "policy-fail"},
        {"a", "fail", "worker", "policy-fail"},
        {"b", "fail", "worker", "policy-fail"},
        {"B", "fail", "worker", R"(post-apply-validation-failed: "x" is not of type "integer")"},
        {"a", "fail", "worker", R"(post-apply-validation-failed: "x" is not of type "integer")"},
        {"b", "fail", "worker", R"(post-apply-validation-failed: "x" is not of type "integer")"}}},
      {"DottedKeyNotSplit", R"({"properties":{"a":{"properties":{"b":{"type":"integer"}}}}})",
       R"({"a":{"b":"1"}})", {{"a.b", policy(ValidationPolicy::coerce)}}, R"({"a":{"b":"1"}})",
       {{"a", "fail", "default", R"("1" is not of type "integer")"}}},
      {"SchemaThatDoesNotCompile", R"({"type":"nothing"})", R"({"n":"x"})", {{"n", policy(ValidationPolicy::fail)}},
       R"({"n":"x"})", {}},
  });
}

// Field subschemas are checked within the whole schema. A $ref into the root's $defs therefore
// resolves, and the root's declared draft applies, under which an items array checks [1] position
// by position. Both values fail, so drop_field removes them.
TEST(PolicyEnforcementTest, EvaluatesFieldSchemasWithinTheWholeSchema) {
  run({
      {"ReferenceToRootDefinitions",
       R"({"$defs":{"level":{"type":"string","enum":["Low","High"]}},"properties":{"level":{"$ref":"#/$defs/level"}}})",
       R"({"level":"high"})", {{"level", policy(ValidationPolicy::drop_field)}}, "{}", {}},
      {"Draft07FieldSchema",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","properties":{"t":{"items":[{"type":"string"}]}}})",
       R"({"t":[1]})", {{"t", policy(ValidationPolicy::drop_field)}}, "{}", {}},
  });
}

// Running both forms means that even a failed compile outcome passed in leaves the field's own
// schema free to coerce "7" to 7.
TEST(PolicyEnforcementTest, CompilesAFieldSchemaAloneWhenTheWholeSchemaDoesNotCompile) {
  // The whole schema refuses to compile ("minimum" is no number); the field's own schema does.
  run({
      {"CoercedAnyway", R"({"minimum":"x","properties":{"n":{"type":"integer"}}})", R"({"n":"7"})",
       {{"n", policy(ValidationPolicy::coerce)}}, R"({"n":7})", {}},
  });
}

}  // namespace
}  // namespace agent_proto::schema
