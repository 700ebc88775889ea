/*
 * Tests compile_declared_schemas, which compiles an input schema and then an output schema into
 * validators and stops at the first schema that fails. The compile counter is read before and
 * after each call to show how far the call got. The returned validators must keep their source
 * schemas and must accept and reject values as those schemas say.
 */
#include "agent_proto/schema/declared_schemas.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "support/sources.hpp"

namespace agent_proto::schema {
namespace {

using test_support::parsed;

TEST(DeclaredSchemasTest, ChecksTheInputSchemaThenTheOutputSchema) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view output;
    std::optional<std::string_view> error;
    // Schemas compiled by the call.
    std::uint64_t compiles;
  };
  // The error cases show the order of the checks. A bad input schema stops the call after one
  // compile, even though the output schema is also bad. An input that requires a name missing from
  // properties compiles once and then fails the required check. Only a bad output schema costs two
  // compiles.
  const std::vector<Case> cases = {
      {"BothValid", R"({"properties":{"a":{"type":"string"}}})", R"({"type":"integer"})", std::nullopt, 2},
      {"InputDoesNotCompile", R"({"type":"whatever"})", R"({"minimum":"1"})",
       R"(Invalid JSON Schema: unknown type "whatever" at '#')", 1},
      {"InputRequiresAnUndefinedField", R"({"properties":{},"required":["a"]})", "{}",
       "Required field 'a' is not defined in properties", 1},
      {"OutputDoesNotCompile", "{}", R"({"minimum":"1"})", R"(Invalid JSON Schema: "minimum" must be a number at '#')",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json input = parsed(c.input);
    const Json output = parsed(c.output);
    // Taking the difference, not the counter itself, keeps each case independent of compiles done
    // by earlier cases or tests.
    const std::uint64_t before = compile_count();
    const auto compiled = compile_declared_schemas(input, output);
    EXPECT_EQ(compile_count() - before, c.compiles);
    if (!c.error) {
      ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
      // Comparing each validator with its own source shows that the input and output validators
      // are not swapped.
      EXPECT_TRUE(json::exact_equal(compiled->input.schema(), input));
      EXPECT_TRUE(json::exact_equal(compiled->output.schema(), output));
      continue;
    }
    ASSERT_FALSE(compiled.has_value());
    // Every failure, whichever schema caused it, carries the same non-retryable registry code, so
    // only the message tells which check refused it.
    EXPECT_EQ(compiled.error().code, FrameworkErrorCode::RegistryInvalidSchema);
    EXPECT_EQ(compiled.error().message, *c.error);
    EXPECT_FALSE(compiled.error().retryable);
  }
}

// The compiled forms validate as the schemas say.
TEST(DeclaredSchemasTest, ValidatorsCheckValuesAgainstTheirSchemas) {
  const auto compiled =
      compile_declared_schemas(parsed(R"({"properties":{"a":{"type":"string"}}})"), parsed(R"({"type":"integer"})"));
  ASSERT_TRUE(compiled.has_value());
  // A string field accepts text and refuses a number, and the integer output schema accepts 3 but
  // not the text "3".
  EXPECT_TRUE(compiled->input.is_valid(parsed(R"({"a":"x"})")));
  EXPECT_FALSE(compiled->input.is_valid(parsed(R"({"a":1})")));
  EXPECT_TRUE(compiled->output.is_valid(Json(3)));
  EXPECT_FALSE(compiled->output.is_valid(Json("3")));
}

}  // namespace
}  // namespace agent_proto::schema
