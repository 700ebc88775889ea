/*
 * Tests check_type_compatibility, which decides whether values fitting a source schema can feed a
 * target schema. It returns the first incompatibility found, giving what the target expects, what
 * the source gives and a message, or returns nothing. Type is compared before enum. For objects,
 * the target's required fields are checked in their listed order, recursing into their subschemas
 * depth first, and arrays compare their items.
 */
#include "agent_proto/schema/type_compatibility.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sources.hpp"

namespace agent_proto::schema {
namespace {

using test_support::parsed;

TEST(TypeCompatibilityTest, FindsTheFirstIncompatibility) {
  struct Case {
    std::string_view name;
    std::string_view source;
    std::string_view target;
    std::optional<TypeIncompatibility> finding;
  };
  // Only single-string types are compared: integer may feed number, but number may not feed
  // integer, and a type list or a missing type on either side skips the comparison. Every source
  // enum member must appear in the target enum. Members are compared exactly, so 1.0 differs from
  // 1, and the target enum is written in a tagged form such as Number(1). A required target field
  // that the source lacks is reported only when the source has properties. Optional target fields
  // and non-text required entries are skipped, and boolean schemas give no finding.
  const std::vector<Case> cases = {
      {"IntegerFeedsNumber", R"({"type":"integer"})", R"({"type":"number"})", std::nullopt},
      {"NumberIntoInteger", R"({"type":"number"})", R"({"type":"integer"})",
       TypeIncompatibility{"integer", "number", "Numeric narrowing: not every number is an integer"}},
      {"StringIntoInteger", R"({"type":"string"})", R"({"type":"integer"})",
       TypeIncompatibility{"integer", "string", "Type mismatch: source is 'string', target expects 'integer'"}},
      {"TypeListIsNoType", R"({"type":["string","null"]})", R"({"type":"string"})", std::nullopt},
      {"SameType", R"({"type":"string"})", R"({"type":"string"})", std::nullopt},
      {"OneSideWithoutType", R"({})", R"({"type":"string"})", std::nullopt},
      {"EnumMemberMissing", R"({"type":"string","enum":["a","b"]})", R"({"type":"string","enum":["a"]})",
       TypeIncompatibility{R"(one of [String("a")])", R"("b")",
                           R"(Source enum value "b" is not in target enum [String("a")])"}},
      {"EnumMembersOfEveryKind", R"({"enum":[null]})", R"({"enum":[true,1,1.5,"x\"y",[1],{"k":null}]})",
       TypeIncompatibility{
           R"(one of [Bool(true), Number(1), Number(1.5), String("x\"y"), Array [Number(1)], Object {"k": Null}])",
           "null",
           R"(Source enum value null is not in target enum [Bool(true), Number(1), Number(1.5), String("x\"y"), )"
           R"(Array [Number(1)], Object {"k": Null}])"}},
      {"EnumComparedExactly", R"({"enum":[1.0]})", R"({"enum":[1]})",
       TypeIncompatibility{"one of [Number(1)]", "1.0", "Source enum value 1.0 is not in target enum [Number(1)]"}},
      {"EnumSubset", R"({"enum":["a"]})", R"({"enum":["b","a"]})", std::nullopt},
      {"SourceWithoutEnum", R"({"type":"string"})", R"({"type":"string","enum":["a"]})", std::nullopt},
      {"RequiredFieldMissing", R"({"type":"object","properties":{"y":{}}})",
       R"({"type":"object","properties":{"x":{}},"required":["x"]})",
       TypeIncompatibility{"field 'x'", "field not present in source",
                           "Target requires field 'x' but source doesn't have it"}},
      {"SourceWithoutProperties", R"({"type":"object"})", R"({"type":"object","properties":{"x":{}},"required":["x"]})",
       std::nullopt},
      {"OptionalTargetFieldsNotCompared", R"({"type":"object","properties":{"x":{"type":"string"}}})",
       R"({"type":"object","properties":{"x":{"type":"integer"}}})", std::nullopt},
      {"RequiredFieldsCompared", R"({"type":"object","properties":{"x":{"type":"string"}}})",
       R"({"type":"object","properties":{"x":{"type":"integer"}},"required":[3,"x"]})",
       TypeIncompatibility{"integer", "string", "Type mismatch: source is 'string', target expects 'integer'"}},
      {"ItemsNarrowing", R"({"type":"array","items":{"type":"number"}})",
       R"({"type":"array","items":{"type":"integer"}})",
       TypeIncompatibility{"integer", "number", "Numeric narrowing: not every number is an integer"}},
      {"NestedDepthFirstInRequiredOrder",
       R"({"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"string"}}},"c":{"type":"null"}}})",
       R"({"type":"object","required":["a","c"],"properties":{
            "a":{"type":"object","required":["b"],"properties":{"b":{"type":"boolean"}}},"c":{"type":"string"}}})",
       TypeIncompatibility{"boolean", "string", "Type mismatch: source is 'string', target expects 'boolean'"}},
      {"TypeBeforeEnum", R"({"type":"string","enum":["z"]})", R"({"type":"integer","enum":[1]})",
       TypeIncompatibility{"integer", "string", "Type mismatch: source is 'string', target expects 'integer'"}},
      {"EnumAfterCompatibleItems", R"({"type":"array","items":{},"enum":[[1]]})",
       R"({"type":"array","items":{},"enum":[[2]]})",
       TypeIncompatibility{"one of [Array [Number(2)]]", "[1]",
                           "Source enum value [1] is not in target enum [Array [Number(2)]]"}},
      {"BooleanSchemas", "true", "false", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with the optional means a case expecting no finding also fails if one is returned,
    // and an expected finding must equal the returned one.
    EXPECT_EQ(check_type_compatibility(parsed(c.source), parsed(c.target)), c.finding);
  }
}

}  // namespace
}  // namespace agent_proto::schema
