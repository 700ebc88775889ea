/*
 * Tests the helpers that compile schemas, turn validation into violation records, and find fields
 * within a schema. Schema checks compile first and then compare the top-level required names with
 * properties. Validation accepts either a schema or a compile outcome made once, and both must
 * give the same records. Sub-schemas found by walking properties and items can be made standalone
 * by copying in the parent's definitions, after which references into the parent resolve.
 */
#include "agent_proto/schema/schema_checks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sources.hpp"

namespace agent_proto::schema {
namespace {

using test_support::parsed;

TEST(SchemaChecksTest, ValidateSchemaChecksCompilingAndTopLevelRequiredFields) {
  struct Case {
    std::string_view name;
    std::string_view schema;
    std::optional<std::string_view> error;
  };
  // Compile errors are reported before the required check. Required is compared with properties
  // only at the top level and only when properties exists. Non-text entries are skipped, and only
  // the first missing name is reported. A reference to another document is refused, and a boolean
  // schema passes.
  const std::vector<Case> cases = {
      {"RequiredWithoutProperties", R"({"type":"object","required":["a"]})", std::nullopt},
      {"RequiredMissingFromProperties", R"({"type":"object","properties":{},"required":["a"]})",
       "Required field 'a' is not defined in properties"},
      {"NonTextRequiredSkipped", R"({"properties":{"a":{}},"required":[1,"b"]})",
       "Required field 'b' is not defined in properties"},
      {"FirstMissingNamed", R"({"properties":{"b":{}},"required":["b","c","d"]})",
       "Required field 'c' is not defined in properties"},
      {"AllDefined", R"({"properties":{"a":{},"b":{}},"required":["a","b"]})", std::nullopt},
      {"EmptyRequired", R"({"properties":{},"required":[]})", std::nullopt},
      {"PropertiesNotObjectIsACompileError", R"({"properties":[],"required":["a"]})",
       R"(Invalid JSON Schema: "properties" must be an object at '#')"},
      {"NestedRequiredNotCompared",
       R"({"properties":{"o":{"type":"object","properties":{},"required":["x"]}},"items":{"properties":{},"required":["y"]}})",
       std::nullopt},
      {"DoesNotCompile", R"({"type":"whatever"})", R"(Invalid JSON Schema: unknown type "whatever" at '#')"},
      {"RemoteReference", R"({"$ref":"https://example.com/s.json"})",
       "Invalid JSON Schema: reference 'https://example.com/s.json' at '#/$ref' names a document outside this "
       "schema"},
      {"BooleanSchema", "true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_schema(parsed(c.schema));
    // The form that keeps the validator gives the same outcome.
    const auto kept = compile_declared_schema(parsed(c.schema));
    // The form that keeps the validator must agree with validate_schema on success and, when both
    // fail, on the whole error.
    ASSERT_EQ(kept.has_value(), result.has_value());
    if (!kept) {
      EXPECT_EQ(kept.error(), result.error());
    }
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::RegistryInvalidSchema);
    EXPECT_EQ(result.error().message, *c.error);
    EXPECT_FALSE(result.error().retryable);
    // Schema errors carry neither details nor partial output.
    EXPECT_FALSE(result.error().details.has_value());
    EXPECT_FALSE(result.error().partial_output.has_value());
  }
}

TEST(SchemaChecksTest, ValidateValueFillsOneRecordPerViolation) {
  const Json schema = parsed(R"({"type":"object","properties":{"a":{"type":"string"}}})");
  const auto one = validate_value(parsed(R"({"a":1})"), schema);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1U);
  // The path is a JSON pointer to the offending field and actual holds the instance's value there.
  // The constraint text appears both as plain text and, in expected, as a JSON string.
  EXPECT_EQ((*one)[0].path, "/a");
  EXPECT_EQ((*one)[0].actual, Json(1));
  EXPECT_EQ((*one)[0].constraint, R"(type: "string")");
  EXPECT_EQ((*one)[0].expected, Json(R"(type: "string")"));
  EXPECT_EQ((*one)[0].message, R"(1 is not of type "string")");

  const auto none = validate_value(parsed(R"({"a":"x"})"), schema);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const auto two = validate_value(parsed(R"({"a":1,"b":2})"),
                                  parsed(R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})"));
  ASSERT_TRUE(two.has_value());
  // Each violating field gives one record; here "/a" comes before "/b".
  ASSERT_EQ(two->size(), 2U);
  EXPECT_EQ((*two)[0].path, "/a");
  EXPECT_EQ((*two)[1].path, "/b");
}

TEST(SchemaChecksTest, ValidateValueRefusesASchemaThatDoesNotCompile) {
  for (const bool compiled_before : {false, true}) {
    SCOPED_TRACE(compiled_before);
    const Json schema = parsed(R"({"minimum":"1"})");
    // A compile outcome that failed is reported by validate_value as the same registry error that
    // a fresh compile gives.
    const auto result = compiled_before ? validate_value(Json(1), Validator::compile(schema))
                                        : validate_value(Json(1), schema);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, FrameworkErrorCode::RegistryInvalidSchema);
    EXPECT_EQ(result.error().message, R"(Invalid JSON Schema: "minimum" must be a number at '#')");
    EXPECT_FALSE(result.error().retryable);
  }
}

// A compile outcome made once serves every later validation without another compile, with the
// records a fresh compile gives.
TEST(SchemaChecksTest, ValidateValueWithACompiledSchemaGivesTheSameRecordsWithoutCompiling) {
  const Json schema = parsed(R"({"properties":{"a":{"type":"string"}}})");
  const Json instance = parsed(R"({"a":1})");
  const auto fresh = validate_value(instance, schema);
  const CompiledSchema compiled = Validator::compile(schema);
  // The counter is read after the single compile, so any compile during the two validations would
  // move it.
  const std::uint64_t compiles = compile_count();
  const auto first = validate_value(instance, compiled);
  const auto second = validate_value(instance, compiled);
  EXPECT_EQ(compile_count(), compiles);
  ASSERT_TRUE(fresh && first && second);
  EXPECT_EQ(*first, *fresh);
  EXPECT_EQ(*second, *fresh);
}

TEST(SchemaChecksTest, FieldIsRequiredMatchesNamesExactly) {
  struct Case {
    std::string_view schema;
    std::string_view field;
    bool required;
  };
  // Names match only by exact bytes, so case and a trailing space matter. required must be an
  // array, and non-text entries are skipped, so [1,"1"] still matches "1". properties alone makes
  // nothing required, and a boolean schema requires nothing.
  const std::vector<Case> cases = {
      {R"({"required":["a","b"]})", "b", true},
      {R"({"required":["a"]})", "A", false},
      {R"({"required":["a "]})", "a", false},
      {R"({"required":"a"})", "a", false},
      {R"({"properties":{"a":{}}})", "a", false},
      {R"({"required":[1,"1"]})", "1", true},
      {"true", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + std::string(c.field));
    EXPECT_EQ(field_is_required(parsed(c.schema), c.field), c.required);
  }
}

TEST(SchemaChecksTest, AttachParentDefsMakesASubSchemaStandalone) {
  struct Case {
    std::string_view name;
    std::string_view parent;
    std::string_view sub_schema;
    std::string_view result;
  };
  // The parent's $defs is copied in. If the parent has none, its definitions are copied under both
  // names so either reference form resolves. $defs wins when both exist, and definitions is then
  // left out. A boolean sub-schema is wrapped in allOf to make room for the definitions. A
  // sub-schema with its own $defs is left alone. The parent's $schema comes along with its
  // definitions so the sub-schema keeps the parent's draft. A parent without definitions changes
  // nothing.
  const std::vector<Case> cases = {
      {"FromDefs", R"({"$defs":{"n":{"type":"integer"}}})", R"({"$ref":"#/$defs/n"})",
       R"({"$ref":"#/$defs/n","$defs":{"n":{"type":"integer"}}})"},
      {"FromDefinitionsKeptUnderBothNames", R"({"definitions":{"n":{}}})", R"({"type":"string"})",
       R"({"type":"string","$defs":{"n":{}},"definitions":{"n":{}}})"},
      {"DefsPreferredOverDefinitions", R"({"$defs":{"a":{}},"definitions":{"b":{}}})", "{}", R"({"$defs":{"a":{}}})"},
      {"BooleanWrapped", R"({"$defs":{"n":{}}})", "true", R"({"allOf":[true],"$defs":{"n":{}}})"},
      {"NoDefinitionsBooleanUnchanged", R"({"type":"object"})", "true", "true"},
      {"NoDefinitionsObjectUnchanged", R"({"type":"object"})", R"({"type":"string"})", R"({"type":"string"})"},
      {"OwnDefsKept", R"({"$defs":{"n":{}}})", R"({"$defs":{"m":{}}})", R"({"$defs":{"m":{}}})"},
      {"ParentDraftKept", R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"n":{}}})",
       R"({"items":[{"$ref":"#/definitions/n"}]})",
       R"({"items":[{"$ref":"#/definitions/n"}],"$defs":{"n":{}},"definitions":{"n":{}},
           "$schema":"http://json-schema.org/draft-07/schema#"})"},
      {"OwnDraftKept", R"({"$schema":"http://json-schema.org/draft-07/schema#"})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema"})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attach_parent_defs(parsed(c.parent), parsed(c.sub_schema)), parsed(c.result));
  }
}

TEST(SchemaChecksTest, AttachParentDefsLetsReferencesToTheParentResolve) {
  const Json parent = parsed(R"({"definitions":{"n":{"type":"integer"}},
                                 "properties":{"a":{"$ref":"#/definitions/n"}}})");
  // Resolving "a" yields a bare reference into the parent's definitions. Attaching them lets it
  // compile, so "x" produces one type violation instead of a compile error.
  const auto sub_schema = resolve_field_schema(parent, std::vector<std::string>{"a"});
  ASSERT_TRUE(sub_schema.has_value());
  const auto errors = validate_value(Json("x"), attach_parent_defs(parent, *sub_schema));
  ASSERT_TRUE(errors.has_value()) << errors.error().message;
  EXPECT_EQ(errors->size(), 1U);
}

TEST(SchemaChecksTest, ResolveFieldSchemaFollowsPropertiesAndItems) {
  struct Case {
    std::string_view name;
    std::string_view schema;
    std::vector<std::string> segments;
    std::optional<std::string_view> result;
  };
  const std::string_view tags = R"({"properties":{"tags":{"type":"array","items":{"type":"string"}}}})";
  // Only "*" or a bracketed index steps into items. A bare "0" is looked up as a property name, so
  // it fails here but matches a property named "0". A property named "*" is taken before items. No
  // segments return the whole schema. An empty segment, a missing property, a star with no items
  // or a non-object properties give nothing.
  const std::vector<Case> cases = {
      {"Star", tags, {"tags", "*"}, R"({"type":"string"})"},
      {"NumericSegment", tags, {"tags", "0"}, std::nullopt},
      {"Bracket", tags, {"tags", "[0]"}, R"({"type":"string"})"},
      {"NoSegments", tags, {}, tags},
      {"Missing", tags, {"other"}, std::nullopt},
      {"EmptySegment", tags, {""}, std::nullopt},
      {"StarWithoutItems", R"({"properties":{"a":{}}})", {"a", "*"}, std::nullopt},
      {"PropertyNamedStarFirst", R"({"properties":{"*":{"type":"null"}},"items":{"type":"string"}})", {"*"},
       R"({"type":"null"})"},
      {"NumericPropertyName", R"({"properties":{"0":{"type":"null"}}})", {"0"}, R"({"type":"null"})"},
      {"Nested", R"({"properties":{"a":{"properties":{"b":{"const":1}}}}})", {"a", "b"}, R"({"const":1})"},
      {"PropertiesNotObject", R"({"properties":[1]})", {"a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = resolve_field_schema(parsed(c.schema), c.segments);
    if (!c.result) {
      EXPECT_FALSE(result.has_value());
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, parsed(*c.result));
  }
}

TEST(SchemaChecksTest, TopFieldFromPathTakesTheFirstSegment) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> field;
  };
  // The first non-empty segment is returned as written, after skipping leading and repeated
  // slashes and without unescaping, so "/a~1b/c" gives "a~1b". A path made only of slashes, or an
  // empty path, has no field.
  const std::vector<Case> cases = {
      {"", std::nullopt},     {"/", std::nullopt},   {"///", std::nullopt},  {"/a/b", "a"},
      {"//a/b", "a"},         {"a/b", "a"},          {"/a", "a"},            {"/a~1b/c", "a~1b"},
      {"/items/0/id", "items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto field = top_field_from_path(c.path);
    if (!c.field) {
      EXPECT_FALSE(field.has_value());
      continue;
    }
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(*field, *c.field);
  }
}

}  // namespace
}  // namespace agent_proto::schema
