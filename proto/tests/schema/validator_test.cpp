/*
 * Unit tests of Validator and of the compile-cost helpers. Validator::compile turns a parsed
 * schema, with an optional default draft, into a validator or an error string. is_valid answers
 * yes or no, and validate returns violations in a fixed order, each with an instance path, a
 * constraint text, the same text as expected, a message and the actual value. The tests cover
 * compile errors, draft choice, references inside one document, nesting and evaluation bounds,
 * number comparison, pattern meaning and budgets, per-property validators, and the costs given by
 * is_costly_to_compile and compile_cost.
 */
#include "agent_proto/schema/validator.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"
#include "support/sources.hpp"

namespace agent_proto::schema {
namespace {

using test_support::parsed;

// Compiles a schema that must be valid. On failure it records a non-fatal failure and returns a
// validator for the schema true, which accepts everything, so the caller's later checks fail
// visibly instead of reading an empty result.
Validator compiled(std::string_view schema) {
  auto validator = Validator::compile(parsed(schema));
  EXPECT_TRUE(validator.has_value()) << schema << ": " << (validator ? "" : validator.error());
  // Dereferenced without a check because the schema true is expected to compile.
  if (!validator) return *Validator::compile(Json(true));
  return std::move(*validator);
}

// The expected form of one error; message is a std::string because some expected messages are
// built at run time.
struct Violation {
  std::string_view path;
  std::string_view constraint;
  std::string message;
};

TEST(ValidatorTest, ListsEveryViolationWithPathConstraintAndMessage) {
  struct Case {
    std::string_view name;
    std::string_view schema;
    std::string instance;
    std::vector<Violation> violations;
  };
  // The expected lists fix the order: in ObjectKeywordsInOrder the missing required property comes
  // first, then the errors of each property in property order, then additionalProperties. In
  // EscapedPointer the key "b/c~" is written "/b~1c~0", with / as ~1 and ~ as ~0. In
  // LongValueCutShort the 120-letter string dumps to 122 characters, and the message keeps its
  // first 100, the quote and 99 letters, followed by "...".
  const std::vector<Case> cases = {
      {"ValidInstance", R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":"x"})", {}},
      {"ObjectKeywordsInOrder",
       R"({"type":"object","properties":{"a":{"type":"string","minLength":3},"b":{"type":"integer","maximum":5}},
           "required":["a","c"],"additionalProperties":false})",
       R"({"a":"x","b":7.5,"d":null})",
       {{"", R"(required: "c")", R"("c" is a required property)"},
        {"/a", "minLength: 3", R"("x" is shorter than 3 characters)"},
        {"/b", R"(type: "integer")", R"(7.5 is not of type "integer")"},
        {"/b", "maximum: 5", "7.5 is greater than the maximum of 5"},
        {"/d", "additionalProperties: false", R"(Additional property "d" is not allowed)"}}},
      {"ItemsAndArrayCounts", R"({"items":{"type":["string","null"]},"uniqueItems":true,"maxItems":2})",
       R"([1,1,"a"])",
       {{"/0", R"(type: ["string","null"])", R"(1 is not of types "string", "null")"},
        {"/1", R"(type: ["string","null"])", R"(1 is not of types "string", "null")"},
        {"", "maxItems: 2", R"([1,1,"a"] has more than 2 items)"},
        {"", "uniqueItems: true", R"([1,1,"a"] has non-unique elements)"}}},
      {"NestedPath", R"({"properties":{"items":{"items":{"properties":{"id":{"type":"integer"}}}}}})",
       R"({"items":[{"id":1},{"id":"x"}]})", {{"/items/1/id", R"(type: "integer")", R"("x" is not of type "integer")"}}},
      {"EscapedPointer", R"({"unevaluatedProperties":false,"properties":{"a":true}})", R"({"a":1,"b/c~":2})",
       {{"/b~1c~0", "unevaluatedProperties: false", R"(Unevaluated property "b/c~" is not allowed)"}}},
      {"AnyOf", R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "1",
       {{"", R"(anyOf: [{"type":"string"},{"minimum":3}])",
         R"(1 is not valid under any of the schemas listed in "anyOf")"}}},
      {"OneOfNone", R"({"oneOf":[{"type":"string"},{"minimum":3}]})", "1",
       {{"", R"(oneOf: [{"type":"string"},{"minimum":3}])",
         R"(1 is not valid under any of the schemas listed in "oneOf")"}}},
      {"OneOfMany", R"({"oneOf":[{"type":"number"},{"minimum":3}]})", "5",
       {{"", R"(oneOf: [{"type":"number"},{"minimum":3}])",
         R"(5 is valid under more than one of the schemas listed in "oneOf")"}}},
      {"Not", R"({"not":{"type":"string"}})", R"("x")",
       {{"", R"(not: {"type":"string"})", R"("x" must not be valid under {"type":"string"})"}}},
      {"Enum", R"({"enum":["a",1]})", "2", {{"", R"(enum: ["a",1])", R"(2 is not one of ["a",1])"}}},
      {"Const", R"({"const":{"a":1}})", R"({"a":2})",
       {{"", R"(const: {"a":1})", R"({"a":2} is not equal to the constant {"a":1})"}}},
      {"Pattern", R"({"pattern":"^a+$"})", R"("ba")", {{"", R"(pattern: "^a+$")", R"("ba" does not match "^a+$")"}}},
      {"MultipleOf", R"({"multipleOf":0.5})", "0.3", {{"", "multipleOf: 0.5", "0.3 is not a multiple of 0.5"}}},
      {"Bounds", R"({"allOf":[{"maximum":1},{"exclusiveMaximum":1},{"minimum":3},{"exclusiveMinimum":2}]})", "2",
       {{"", "maximum: 1", "2 is greater than the maximum of 1"},
        {"", "exclusiveMaximum: 1", "2 is greater than or equal to the exclusive maximum of 1"},
        {"", "minimum: 3", "2 is less than the minimum of 3"},
        {"", "exclusiveMinimum: 2", "2 is less than or equal to the exclusive minimum of 2"}}},
      {"Lengths", R"({"allOf":[{"maxLength":1},{"minLength":3}]})", R"("ab")",
       {{"", "maxLength: 1", R"("ab" is longer than 1 character)"},
        {"", "minLength: 3", R"("ab" is shorter than 3 characters)"}}},
      {"PropertyCounts", R"({"allOf":[{"minProperties":2},{"maxProperties":0}]})", R"({"a":1})",
       {{"", "minProperties: 2", R"({"a":1} has fewer than 2 properties)"},
        {"", "maxProperties: 0", R"({"a":1} has more than 0 properties)"}}},
      {"MinItems", R"({"minItems":1})", "[]", {{"", "minItems: 1", "[] has fewer than 1 item"}}},
      {"ContainsTooFew", R"({"contains":{"type":"string"},"minContains":2,"maxContains":3})", R"(["a",1])",
       {{"", "contains: at least 2", R"(["a",1] has fewer than 2 items matching "contains")"}}},
      {"ContainsTooMany", R"({"contains":{"type":"string"},"maxContains":1})", R"(["a","b"])",
       {{"", "contains: at most 1", R"(["a","b"] has more than 1 item matching "contains")"}}},
      {"PropertyNames", R"({"propertyNames":{"maxLength":2}})", R"({"abc":1,"ab":2})",
       {{"", R"(propertyNames: {"maxLength":2})", R"(Property name "abc" is not valid under {"maxLength":2})"}}},
      {"DependentRequired", R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})",
       {{"", R"(dependentRequired: "a" requires "b")", R"("b" is a required property when "a" is present)"}}},
      {"ItemsFalse", R"({"prefixItems":[true],"items":false})", "[1,2]",
       {{"/1", "items: false", "Additional item at index 1 is not allowed"}}},
      {"UnevaluatedItemsFalse", R"({"prefixItems":[true],"unevaluatedItems":false})", "[1,2]",
       {{"/1", "unevaluatedItems: false", "Unevaluated item at index 1 is not allowed"}}},
      {"FalseSchema", "false", "1", {{"", "false schema", "False schema does not allow 1"}}},
      {"FalseSubschema", R"({"properties":{"a":false}})", R"({"a":null})",
       {{"/a", "false schema", "False schema does not allow null"}}},
      {"ThenBranch", R"({"if":{"type":"string"},"then":{"minLength":2},"else":{"type":"null"}})", "3",
       {{"", R"(type: "null")", R"(3 is not of type "null")"}}},
      {"ReferencedSubschema", R"({"$defs":{"n":{"type":"integer"}},"properties":{"a":{"$ref":"#/$defs/n"}}})",
       R"({"a":"x"})", {{"/a", R"(type: "integer")", R"("x" is not of type "integer")"}}},
      {"LongValueCutShort", R"({"type":"number"})", R"(")" + std::string(120, 'y') + R"(")",
       {{"", R"(type: "number")", "\"" + std::string(99, 'y') + R"(... is not of type "number")"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Validator validator = compiled(c.schema);
    const Json instance = parsed(c.instance);
    const auto errors = validator.validate(instance);
    // is_valid must agree with whether validate found anything.
    EXPECT_EQ(validator.is_valid(instance), c.violations.empty());
    // ASSERT, so the loop below never indexes past either list.
    ASSERT_EQ(errors.size(), c.violations.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(errors[i].path, c.violations[i].path);
      EXPECT_EQ(errors[i].constraint, c.violations[i].constraint);
      // expected holds the constraint text again, as a JSON string.
      EXPECT_EQ(errors[i].expected, Json(std::string(c.violations[i].constraint)));
      EXPECT_EQ(errors[i].message, c.violations[i].message);
      // path is a JSON pointer into the instance, with "" meaning the whole value, so actual must
      // be the value it points to; for "/b~1c~0" that is the member "b/c~".
      EXPECT_EQ(errors[i].actual, instance.at(Json::json_pointer(errors[i].path)));
    }
  }
}

TEST(ValidatorTest, RefusesSchemasThatDoNotCompile) {
  struct Case {
    std::string_view name;
    std::string_view schema;
    std::string_view error;
  };
  // Every message names the failing location as a '#'-rooted pointer into the schema. The
  // pattern-budget cases share one budget across all patterns of a schema: the first two patterns
  // fit, and the error names the one that crosses it. References resolve only within the schema,
  // so remote, file and meta-schema references are refused at compile time. Reference cycles that
  // never reach anything deeper in the instance are refused as well.
  const std::vector<Case> cases = {
      {"NegativeCount", R"({"minLength":-1})", R"("minLength" must be a non-negative integer at '#')"},
      {"FractionalCount", R"({"properties":{"a":{"maxItems":1.5}}})",
       R"("maxItems" must be a non-negative integer at '#/properties/a')"},
      {"UnknownType", R"({"properties":{"a":{"type":"strin"}}})", R"(unknown type "strin" at '#/properties/a')"},
      {"EmptyTypeList", R"({"type":[]})",
       R"("type" must be a type name or a non-empty list of distinct type names at '#')"},
      {"RepeatedType", R"({"type":["string","string"]})",
       R"("type" must be a type name or a non-empty list of distinct type names at '#')"},
      {"ZeroDivisor", R"({"multipleOf":0})", R"("multipleOf" must be a number greater than 0 at '#')"},
      {"TextBound", R"({"maximum":"3"})", R"("maximum" must be a number at '#')"},
      {"EnumNotList", R"({"enum":"a"})", R"("enum" must be an array at '#')"},
      {"RequiredNotList", R"({"required":"a"})", R"("required" must be an array at '#')"},
      {"EmptyAllOf", R"({"allOf":[]})", R"("allOf" must be a non-empty array of schemas at '#')"},
      {"NumberAsSchema", R"({"properties":{"a":5}})", "schema must be an object or a boolean at '#/properties/a'"},
      {"ListItemsIn202012", R"({"items":[{}]})", "schema must be an object or a boolean at '#/items'"},
      {"ReferenceNotText", R"({"$ref":5})", R"("$ref" must be a string at '#')"},
      {"LookAhead", R"s({"pattern":"(?=a)"})s", R"t(invalid pattern "(?=a)" at '#': invalid perl operator: (?=)t"},
      {"BackReference", R"({"patternProperties":{"(a)\\1":true}})",
       R"(invalid pattern "(a)\\1" at '#/patternProperties': invalid escape sequence: \1)"},
      {"PatternOverMemoryBudget", R"({"pattern":"\\p{L}{1000}"})",
       R"(invalid pattern "\\p{L}{1000}" at '#': pattern too large - compile failed)"},
      {"ShortPatternOverMemoryBudget", R"({"properties":{"a":{"pattern":"\\p{L}{100}"}}})",
       R"(invalid pattern "\\p{L}{100}" at '#/properties/a': pattern too large - compile failed)"},
      {"PatternsOverTheSchemaBudget",
       R"({"properties":{"a":{"pattern":"\\p{L}{20}"},"b":{"pattern":"\\p{L}{21}"},"c":{"pattern":"\\p{L}{22}"}}})",
       R"(invalid pattern "\\p{L}{22}" at '#/properties/c': the schema's patterns exceed their budget of 65536 program instructions)"},
      {"PatternPropertiesOverTheSchemaBudget",
       R"({"pattern":"\\p{L}{20}","patternProperties":{"\\p{L}{21}":true,"\\p{L}{22}":true}})",
       R"(invalid pattern "\\p{L}{22}" at '#/patternProperties': the schema's patterns exceed their budget of 65536 program instructions)"},
      {"UnknownProperty", R"({"pattern":"\\p{Bogus}"})",
       R"(invalid pattern "\\p{Bogus}" at '#': invalid character class range: \p{Bogus})"},
      {"MissingPointerTarget", R"({"$ref":"#/$defs/missing"})",
       "reference '#/$defs/missing' at '#/$ref' does not resolve inside the schema"},
      {"MissingAnchor", R"({"$ref":"#nowhere"})", "reference '#nowhere' at '#/$ref' does not resolve inside the schema"},
      {"OtherDocument", R"({"properties":{"a":{"$ref":"other.json#/x"}}})",
       "reference 'other.json#/x' at '#/properties/a/$ref' names a document outside this schema"},
      {"RemoteDocument", R"({"$ref":"https://example.com/schema.json"})",
       "reference 'https://example.com/schema.json' at '#/$ref' names a document outside this schema"},
      {"FileDocument", R"({"$ref":"file:///etc/passwd"})",
       "reference 'file:///etc/passwd' at '#/$ref' names a document outside this schema"},
      {"MetaSchema", R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})",
       "reference 'https://json-schema.org/draft/2020-12/schema' at '#/$ref' names a document outside this schema"},
      {"MalformedReference", R"({"$ref":"http://[bad"})", "invalid reference 'http://[bad' at '#/$ref'"},
      {"SelfReference", R"({"$ref":"#"})", "references at '#' form a cycle that never reaches a deeper part of the value"},
      {"ReferenceLoopThroughAllOf", R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}}})",
       "references at '#/$defs/a' form a cycle that never reaches a deeper part of the value"},
      {"ReferenceLoopThroughIf", R"({"if":{"$ref":"#"}})",
       "references at '#' form a cycle that never reaches a deeper part of the value"},
      {"UnsupportedDraft", R"({"$schema":"http://json-schema.org/draft-04/schema#"})",
       R"(unsupported "$schema" 'http://json-schema.org/draft-04/schema#')"},
      {"DialectNotText", R"({"$schema":5})", R"("$schema" must be a string at '#')"},
      {"DuplicateIdentifier", R"({"$id":"http://x/a","$defs":{"b":{"$id":"http://x/a"}}})",
       "duplicate schema identifier 'http://x/a' at '#/$defs/b'"},
      {"DuplicateAnchor", R"({"$anchor":"a","$defs":{"b":{"$anchor":"a"}}})", "duplicate anchor 'a' at '#/$defs/b'"},
      {"FragmentIdentifierIn202012", R"({"$id":"#foo"})", R"("$id" must be a URI without a fragment at '#')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compiled without a draft, so the default 2020-12 rules apply, which is why an array under
    // "items" is refused.
    auto validator = Validator::compile(parsed(c.schema));
    ASSERT_FALSE(validator.has_value());
    EXPECT_EQ(validator.error(), c.error);
  }
}

TEST(ValidatorTest, RefusesSchemasNestedDeeperThanTheBound) {
  Json schema = Json::object();
  // Wraps the empty schema in 130 levels of "not", two past the bound.
  for (std::size_t i = 0; i < 130; ++i) schema = Json{{"not", std::move(schema)}};
  auto validator = Validator::compile(schema);
  ASSERT_FALSE(validator.has_value());
  // Only the start is checked, so the exact location reported inside the nesting is left open.
  EXPECT_TRUE(validator.error().starts_with("schema nesting exceeds 128 levels at '#/not/not/")) << validator.error();
}

TEST(ValidatorTest, PicksTheDraftFromDollarSchema) {
  struct Case {
    std::string_view name;
    std::string_view schema;
    Draft draft;
    std::string_view instance;
    bool valid;
  };
  // Draft07RefHidesSiblings and Draft202012RefKeepsSiblings differ only by draft. Under draft-07,
  // "$ref" makes "maxLength" ignored, so "abc" passes, while 2020-12 applies both.
  // Draft07WithoutFragment shows that the draft-07 URI is recognized with https and without the
  // trailing #.
  const std::vector<Case> cases = {
      {"DefaultIs202012", R"({"prefixItems":[{"type":"string"}]})", Draft::draft2020_12, "[1]", false},
      {"Draft07ListItems", R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"}],
                                "additionalItems":false})",
       Draft::draft7, R"(["a",1])", false},
      {"Draft07WithoutFragment", R"({"$schema":"https://json-schema.org/draft-07/schema","items":[true]})",
       Draft::draft7, "[1]", true},
      {"Draft07IgnoresPrefixItems", R"({"$schema":"http://json-schema.org/draft-07/schema#","prefixItems":[false]})",
       Draft::draft7, "[1]", true},
      {"Draft07Dependencies", R"({"$schema":"http://json-schema.org/draft-07/schema#","dependencies":{"a":["b"]}})",
       Draft::draft7, R"({"a":1})", false},
      {"Draft07RefHidesSiblings", R"({"$schema":"http://json-schema.org/draft-07/schema#",
                                     "definitions":{"s":{"type":"string"}},"$ref":"#/definitions/s","maxLength":1})",
       Draft::draft7, R"("abc")", true},
      {"Draft201909ListItems", R"({"$schema":"https://json-schema.org/draft/2019-09/schema","items":[{"type":"string"}]})",
       Draft::draft2019_09, "[1]", false},
      {"Draft202012RefKeepsSiblings", R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","maxLength":1})",
       Draft::draft2020_12, R"("abc")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Validator validator = compiled(c.schema);
    EXPECT_EQ(validator.draft(), c.draft);
    EXPECT_EQ(validator.is_valid(parsed(c.instance)), c.valid);
  }
}

TEST(ValidatorTest, UsesTheDefaultDraftOnlyWhenNoneIsNamed) {
  // The second argument sets the draft, so the list form of "items" is accepted here and checks
  // index 0.
  auto draft7 = Validator::compile(parsed(R"({"items":[{"type":"string"}]})"), Draft::draft7);
  ASSERT_TRUE(draft7.has_value());
  EXPECT_EQ(draft7->draft(), Draft::draft7);
  EXPECT_FALSE(draft7->is_valid(parsed("[1]")));
  // A named "$schema" takes precedence over the draft argument.
  auto named = Validator::compile(parsed(R"({"$schema":"https://json-schema.org/draft/2020-12/schema"})"),
                                  Draft::draft7);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->draft(), Draft::draft2020_12);
}

TEST(ValidatorTest, FollowsRecursiveReferencesOf201909) {
  // "$recursiveRef": "#" inside tree resolves, through the chain of "$recursiveAnchor": true, to
  // the outer strict schema, so every child node is also held to "unevaluatedProperties": false.
  const Validator validator = compiled(R"({
    "$schema": "https://json-schema.org/draft/2019-09/schema",
    "$id": "https://example.com/strict",
    "$recursiveAnchor": true,
    "$ref": "tree",
    "unevaluatedProperties": false,
    "$defs": {"tree": {
      "$id": "tree",
      "$recursiveAnchor": true,
      "type": "object",
      "properties": {"data": true, "children": {"type": "array", "items": {"$recursiveRef": "#"}}}
    }}
  })");
  EXPECT_TRUE(validator.is_valid(parsed(R"({"children":[{"data":1}]})")));
  // The nested node is checked by the outer, stricter schema.
  EXPECT_FALSE(validator.is_valid(parsed(R"({"children":[{"daat":1}]})")));
  // At the top level, tree leaves the misspelled key unevaluated, and the strict schema rejects
  // it.
  EXPECT_FALSE(validator.is_valid(parsed(R"({"daat":1})")));
}

TEST(ValidatorTest, ResolvesReferencesInsideTheDocument) {
  struct Case {
    std::string_view name;
    std::string_view schema;
    std::string_view instance;
    bool valid;
  };
  // Pointer fragments are percent-decoded ("a%20b" finds "a b") and unescaped ("a~1b" finds
  // "a/b"), and a raw blank also resolves. A pointer may reach into an unknown keyword, and
  // "definitions" stays reachable by pointer in 2020-12. In EmbeddedIdentifier, "item.json"
  // resolves against the root "$id" to the embedded one. Each invalid case fails only because the
  // reference reached the subschema it names.
  const std::vector<Case> cases = {
      {"RecursionThroughProperties", R"({"type":"object","properties":{"next":{"$ref":"#"}},"required":["v"]})",
       R"({"v":1,"next":{"v":2,"next":{}}})", false},
      {"PointerWithBlank", R"({"$ref":"#/$defs/a b","$defs":{"a b":{"type":"string"}}})", "1", false},
      {"PercentEncodedPointer", R"({"$ref":"#/$defs/a%20b","$defs":{"a b":{"type":"string"}}})", R"("x")", true},
      {"EscapedPointer", R"({"$ref":"#/$defs/a~1b","$defs":{"a/b":{"type":"string"}}})", "1", false},
      {"Anchor", R"({"$ref":"#num","$defs":{"n":{"$anchor":"num","type":"number"}}})", R"("x")", false},
      {"EmbeddedIdentifier", R"({"$id":"https://example.com/root.json","$ref":"item.json",
                                 "$defs":{"i":{"$id":"item.json","type":"integer"}}})",
       "1.5", false},
      {"InsideUnknownKeyword", R"({"$ref":"#/x-extra/n","x-extra":{"n":{"type":"null"}}})", "null", true},
      {"DefinitionsIn202012", R"({"$ref":"#/definitions/n","definitions":{"n":{"type":"null"}}})", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compiled(c.schema).is_valid(parsed(c.instance)), c.valid);
  }
}

TEST(ValidatorTest, BoundsEvaluationDepth) {
  Json instance = Json::array();
  // Nests 2048 arrays, twice the bound, each level checked by an items schema that refers back to
  // the root.
  for (std::size_t i = 0; i < 2 * kMaxEvaluationDepth; ++i) instance = Json::array({std::move(instance)});
  const Validator validator = compiled(R"({"type":"array","items":{"$ref":"#"}})");
  EXPECT_FALSE(validator.is_valid(instance));
  const auto errors = validator.validate(instance);
  // Evaluation stops at the bound, so exactly one error comes back for the whole value.
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].constraint, "depth: 1024");
  EXPECT_EQ(errors[0].message, "The value needs more than 1024 nested schema evaluations");
  // The path is "/0" repeated, two characters a level, so 1024 characters mean the bound was hit
  // 512 arrays deep, which is two nested evaluations for each level.
  EXPECT_EQ(errors[0].path.size(), 2 * (kMaxEvaluationDepth / 2));
}

TEST(ValidatorTest, BoundsEvaluationsOfReferencesThatFanOut) {
  // Each definition names the next one twice: 2^40 evaluations without a bound.
  constexpr int kLevels = 40;
  Json definitions = Json::object();
  for (int i = 0; i < kLevels; ++i) {
    const Json next = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
    definitions["d" + std::to_string(i)] = Json{{"allOf", Json::array({next, next})}};
  }
  // The last definition accepts "x", so the only possible error comes from the evaluation budget.
  definitions["d" + std::to_string(kLevels)] = Json{{"type", "string"}};
  auto validator = Validator::compile(Json{{"$defs", definitions}, {"$ref", "#/$defs/d0"}});
  ASSERT_TRUE(validator.has_value()) << validator.error();
  // The bound applies to is_valid as well as to validate.
  EXPECT_FALSE(validator->is_valid(Json("x")));
  const auto errors = validator->validate(Json("x"));
  // The allowed total is the sum of the two constants, so the expected texts follow any change to
  // either one.
  const std::string budget = std::to_string(kEvaluationAllowance + kEvaluationsPerValue);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].path, "");
  EXPECT_EQ(errors[0].constraint, "evaluations: " + budget);
  EXPECT_EQ(errors[0].expected, Json("evaluations: " + budget));
  EXPECT_EQ(errors[0].message, "The value needs more than " + budget + " schema evaluations");
}

TEST(ValidatorTest, ComparesNumbersByValue) {
  struct Case {
    std::string_view schema;
    std::string_view instance;
    bool valid;
  };
  // 9007199254740993 is 2^53+1, which a double cannot hold, so only an exact comparison tells it
  // apart from 9007199254740992.0. The next two cases sit just past and exactly at the 64-bit
  // signed limits. The integer type accepts floats with no fraction, even 1e300. multipleOf 0.0001
  // accepts 0.0075, even though neither number is exact in binary.
  const std::vector<Case> cases = {
      {R"({"enum":[1]})", "1.0", true},
      {R"({"const":1.0})", "1", true},
      {R"({"enum":[1]})", "true", false},
      {R"({"uniqueItems":true})", "[1,1.0]", false},
      {R"({"uniqueItems":true})", "[[1],[true]]", true},
      {R"({"const":18446744073709551615})", "18446744073709551615", true},
      {R"({"const":9007199254740993})", "9007199254740992.0", false},
      {R"({"maximum":9223372036854775807})", "9223372036854775808", false},
      {R"({"minimum":-9223372036854775808})", "-9223372036854775808", true},
      {R"({"type":"integer"})", "1.0", true},
      {R"({"type":"integer"})", "1e300", true},
      {R"({"type":"integer"})", "1.5", false},
      {R"({"multipleOf":0.0001})", "0.0075", true},
      {R"({"multipleOf":0.0001})", "0.00751", false},
      {R"({"multipleOf":3})", "18446744073709551615", true},
      {R"({"multipleOf":2})", "-4", true},
      {R"({"multipleOf":0.5})", "1e308", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + std::string(c.instance));
    EXPECT_EQ(compiled(c.schema).is_valid(parsed(c.instance)), c.valid);
  }
}

TEST(ValidatorTest, AcceptsCountsOfEveryNumberHolding) {
  // A count may be held as signed, unsigned or a whole double, and each must give the same bound
  // of 2.
  for (const Json& limit : {Json(std::int64_t{2}), Json(std::uint64_t{2}), Json(2.0)}) {
    SCOPED_TRACE(limit.dump());
    auto validator = Validator::compile(Json{{"minLength", limit}});
    ASSERT_TRUE(validator.has_value()) << validator.error();
    EXPECT_FALSE(validator->is_valid(Json("a")));
    EXPECT_TRUE(validator->is_valid(Json("ab")));
  }
}

TEST(ValidatorTest, CountsLengthInCodePoints) {
  const Validator validator = compiled(R"({"maxLength":2,"minLength":2})");
  // "😀é" is two code points but three UTF-16 units and six UTF-8 bytes, so only a code-point count
  // gives 2.
  EXPECT_TRUE(validator.is_valid(parsed(R"("😀é")")));
  // One emoji is a single code point, although it takes two UTF-16 units.
  EXPECT_FALSE(validator.is_valid(parsed(R"("😀")")));
}

TEST(ValidatorTest, ReadsPatternsAsEcmaScript) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  // Patterns and texts are JSON source, so \\p in the raw string reaches the regex as \p, and \\n
  // in a text is a newline. The cases fix ECMAScript meanings: \d and \w are ASCII only, and \s
  // includes no-break and em spaces. . stops at line terminators including U+2028 but takes a
  // whole astral character. [^] matches anything and [] nothing, and matching is unanchored unless
  // ^ or $ is given.
  const std::vector<Case> cases = {
      {R"(^\\p{Letter}+$)", "π", true},
      {R"(^\\p{Letter}+$)", "1", false},
      {R"(^\\p{Lu}$)", "A", true},
      {R"(^\\p{General_Category=Lu}$)", "a", false},
      {R"(^\\p{Script=Greek}$)", "λ", true},
      {R"(^\\p{LC}$)", "a", true},
      {R"(^\\P{Letter}$)", "1", true},
      {R"(^\\u00e9$)", "é", true},
      {R"(^\\u{1F600}$)", "😀", true},
      {R"(^\\uD83D\\uDE00$)", "😀", true},
      {R"(^(?<year>\\d{4})$)", "2024", true},
      {R"(^\\d$)", "٣", false},
      {R"(^\\w$)", "é", false},
      {R"(^\\s$)", "\u00a0", true},
      {R"(^[\\s]$)", "\u2003", true},
      {R"(^\\S$)", "\u00a0", false},
      {R"(^.$)", "\\n", false},
      {R"(^.$)", "\u2028", false},
      {R"(^.$)", "😀", true},
      {R"(^[^]$)", "\\n", true},
      {R"(^a[]$)", "a", false},
      {R"(^[[]$)", "[", true},
      {R"(^\\cJ$)", "\\n", true},
      {R"(^a\\/b$)", "a/b", true},
      {R"(b)", "abc", true},
      {R"(^b)", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    // The pattern is spliced into JSON text and parsed, so its escapes are read as JSON first.
    const Validator validator = compiled(R"({"pattern":")" + std::string(c.pattern) + R"("})");
    EXPECT_EQ(validator.is_valid(parsed(R"(")" + std::string(c.text) + R"(")")), c.matches);
  }
}

// A pattern written in several places is compiled once and counts once against the schema's
// budget: four uses of a pattern that costs more than a quarter of it compile.
TEST(ValidatorTest, CountsARepeatedPatternOnce) {
  Json properties = Json::object();
  for (const char* name : {"a", "b", "c", "d"}) properties[name] = Json{{"pattern", "^\\p{L}{20}$"}};
  auto validator = Validator::compile(Json{{"properties", properties}, {"patternProperties", {{"^\\p{L}{20}$", true}}}});
  ASSERT_TRUE(validator.has_value()) << validator.error();
  const std::string twenty(20, 'x');
  EXPECT_TRUE(validator->is_valid(Json{{"a", twenty}, {"d", twenty}}));
  // "x" fails the pattern on d. The names "a" and "d" are too short to match the patternProperties
  // key, so only the patterns under properties apply.
  EXPECT_FALSE(validator->is_valid(Json{{"a", twenty}, {"d", "x"}}));
}

TEST(ValidatorTest, GivesRootPropertiesAsValidatorsOfTheirOwn) {
  const Validator validator = compiled(R"({"$defs":{"n":{"type":"integer"}},
                                           "properties":{"a":{"$ref":"#/$defs/n"},"b":true}})");
  // property returns the root's "properties" entry as a validator of its own. Its "$ref" still
  // resolves against the whole document, and its errors have paths relative to the property value.
  const auto a = validator.property("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->is_valid(parsed("1")));
  EXPECT_FALSE(a->is_valid(parsed(R"("x")")));
  ASSERT_EQ(a->validate(parsed(R"("x")")).size(), 1U);
  EXPECT_EQ(a->validate(parsed(R"("x")"))[0].path, "");
  EXPECT_TRUE(validator.property("b").has_value());
  // An unlisted name, a boolean root and a root without "properties" all give no validator.
  EXPECT_FALSE(validator.property("c").has_value());
  EXPECT_FALSE(compiled("true").property("a").has_value());
  EXPECT_FALSE(compiled(R"({"type":"object"})").property("a").has_value());
}

TEST(ValidatorTest, GivesRootPropertiesThatTheDraftIgnores) {
  const Validator validator = compiled(R"({"$schema":"http://json-schema.org/draft-07/schema#",
                                           "definitions":{"any":true},"$ref":"#/definitions/any",
                                           "properties":{"a":{"items":[{"type":"string"}]}}})");
  // Under draft-07 the root's "$ref" hides "properties", so the root accepts {"a":[1]}. property
  // still compiles "a" with draft-07 rules, where the list form of "items" checks index 0.
  const auto a = validator.property("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->is_valid(parsed("[1]")));
  EXPECT_TRUE(validator.is_valid(parsed(R"({"a":[1]})")));
}

TEST(ValidatorTest, TreatsFormatAndContentAsAnnotations) {
  const Validator validator = compiled(R"({"format":"email","contentMediaType":"application/json"})");
  // Neither keyword rejects anything; they only annotate.
  EXPECT_TRUE(validator.is_valid(parsed(R"("not an address")")));
}

// A list of `values` JSON values in all, itself included.
Json list_of_values(std::size_t values) { return Json(std::vector<Json>(values - 1, Json(0))); }

TEST(ValidatorTest, CountsASchemaCostlyPastItsBoundOfValues) {
  struct Case {
    std::string_view name;
    Json schema;
    bool costly;
  };
  // The bound counts JSON values, containers included, so an object holding two arrays of half the
  // bound each goes over it. A string weighs one value plus one per 64 bytes. With k as
  // kCostlySchemaValues, 64*(k-1) bytes weigh exactly k, and 64*k bytes weigh k+1. A "pattern"
  // keyword or a non-empty patternProperties makes a schema costly, but a property that is merely
  // named pattern does not.
  const std::vector<Case> cases = {
      {"Boolean", Json(true), false},
      {"AtTheBound", list_of_values(kCostlySchemaValues), false},
      {"OneValueMore", list_of_values(kCostlySchemaValues + 1), true},
      {"NestedPastTheBound",
       Json{{"a", list_of_values(kCostlySchemaValues / 2)}, {"b", list_of_values(kCostlySchemaValues / 2)}}, true},
      // A string weighs one value more for every 64 bytes of its text.
      {"ShortString", Json(std::string(64 * (kCostlySchemaValues - 1), 'x')), false},
      {"LongString", Json(std::string(64 * kCostlySchemaValues, 'x')), true},
      // A pattern's compile time does not follow its length: a schema that holds one is costly.
      {"ShortPattern", parsed(R"({"properties":{"a":{"pattern":"\\p{L}{54}"}}})"), true},
      {"PatternProperties", parsed(R"({"patternProperties":{"^a":{}}})"), true},
      {"NoPatternProperties", parsed(R"({"patternProperties":{}})"), false},
      {"APropertyNamedPattern", parsed(R"({"properties":{"pattern":{"type":"string"}}})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_costly_to_compile(c.schema), c.costly);
  }
}

// The cost is counted up to the limit given, so that the costs of many schemas add up to one
// bound; past the limit it is the limit plus one.
TEST(ValidatorTest, CountsACompileCostUpToItsLimit) {
  struct Case {
    std::string_view name;
    Json schema;
    std::size_t limit;
    std::size_t cost;
  };
  // Ten values against a limit of 9 give 10, the limit plus one. The 6400-byte string weighs 101,
  // so with a limit of 50 it reports 51. true weighs 1, which is past a limit of 0. Any pattern
  // puts the cost straight past the limit, giving 101.
  const std::vector<Case> cases = {
      {"BelowTheLimit", list_of_values(10), 100, 10},
      {"AtTheLimit", list_of_values(10), 10, 10},
      {"PastTheLimit", list_of_values(10), 9, 10},
      {"LongStringPastTheLimit", Json(std::string(64 * 100, 'x')), 50, 51},
      {"NoLimitLeft", Json(true), 0, 1},
      {"Pattern", parsed(R"({"pattern":"a"})"), 100, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compile_cost(c.schema, c.limit), c.cost);
  }
}

TEST(ValidatorTest, KeepsTheSchemaItWasCompiledFrom) {
  const Json schema = parsed(R"({"properties":{"a":{"type":"string"}}})");
  const Validator validator = compiled(R"({"properties":{"a":{"type":"string"}}})");
  // schema returns the document the validator was compiled from.
  EXPECT_EQ(validator.schema(), schema);
  const auto a = validator.property("a");
  ASSERT_TRUE(a.has_value());
  // A property validator also returns the whole root document, not just its own subschema.
  EXPECT_EQ(a->schema(), schema);
}

}  // namespace
}  // namespace agent_proto::schema
