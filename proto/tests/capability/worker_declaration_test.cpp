/*
 * Checks that WorkerDeclaration reads from JSON values and text and writes itself back. Four
 * fields are required: name, description, input_schema and output_schema. The rest take defaults:
 * empty bindings and lists, concurrency 1, latency seconds, cost cheap, flags false, and the
 * optional members unset. The written form always includes bindings, concurrency, cost, latency
 * and the two flags. It leaves out unset optionals and empty tools and skills lists, but keeps an
 * empty validation_policies map. A positional array form is read too, with the tests filling
 * either its first ten places or all seventeen.
 */
#include "agent_proto/capability/worker_declaration.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_written_back;
using test_support::parsed;
using test_support::Source;

// The smallest accepted declaration: only the four required fields.
constexpr std::string_view kMinimal =
    R"({"name":"summarise","description":"Summarises text","input_schema":{"type":"object"},)"
    R"("output_schema":{"type":"object"}})";

TEST(WorkerDeclarationTest, MinimalDeclarationTakesDefaultsAndWritesThem) {
  // from_json returns an expected, so the error text goes into the assertion message on failure.
  auto worker = encoding::from_json<WorkerDeclaration>(parsed(kMinimal));
  ASSERT_TRUE(worker.has_value()) << worker.error().text();
  EXPECT_TRUE(worker->bindings.empty());
  EXPECT_TRUE(worker->tools_required.empty());
  EXPECT_TRUE(worker->skills_required.empty());
  EXPECT_EQ(worker->concurrency, 1U);
  EXPECT_EQ(worker->latency_class, LatencyClass::seconds);
  EXPECT_EQ(worker->cost_class, CostClass::cheap);
  EXPECT_FALSE(worker->streaming);
  EXPECT_FALSE(worker->steerable);
  // Each of the five optional members converts to false when unset, so a single check covers them
  // all.
  EXPECT_FALSE(worker->model_preference || worker->conditions || worker->validation_policies || worker->sandbox ||
               worker->idempotency);
  // bindings is written as {} even when empty, while the empty tools_required and skills_required
  // are not written at all.
  EXPECT_EQ(json::dump(encoding::to_json(*worker)),
            R"({"bindings":{},"concurrency":1,"cost_class":"cheap","description":"Summarises text",)"
            R"("input_schema":{"type":"object"},"latency_class":"seconds","name":"summarise",)"
            R"("output_schema":{"type":"object"},"steerable":false,"streaming":false})");
}

TEST(WorkerDeclarationTest, ReadsEachFieldAndWritesItBack) {
  // Each case gives its input and the exact text written back after reading it. A condition can be
  // a one-element array holding its expression, which is written back as an object. A concurrency
  // of 0 is accepted. A binding can be a plain "worker.field" string or an object tagged with a
  // type. Null optionals and empty lists read as absent. An empty policy map is kept. In a parsed
  // value, a repeated key keeps its last value.
  expect_written_back<WorkerDeclaration>({
      {"NullSchemas", Source::value, R"({"name":"w","description":"d","input_schema":null,"output_schema":null})",
       R"({"bindings":{},"concurrency":1,"cost_class":"cheap","description":"d","input_schema":null,)"
       R"("latency_class":"seconds","name":"w","output_schema":null,"steerable":false,"streaming":false})"},
      {"EveryField", Source::text,
       R"({"idempotency":"external_side_effect","sandbox":{"net":["api.example.com"]},)"
       R"("validation_policies":{"title":"coerce"},"steerable":true,"streaming":true,"cost_class":"moderate",)"
       R"("latency_class":"minutes","conditions":{"expression":"fetch.ok == true"},"concurrency":0,)"
       R"("model_preference":"claude-sonnet","skills_required":["pdf"],"tools_required":["search","fetch"],)"
       R"("bindings":{"text":"fetch.body","title":{"type":"input","field":"title"}},)"
       R"("output_schema":{},"input_schema":{},"description":"d","name":"w"})",
       R"({"bindings":{"text":"fetch.body","title":{"field":"title","type":"input"}},"concurrency":0,)"
       R"("conditions":{"expression":"fetch.ok == true"},"cost_class":"moderate","description":"d",)"
       R"("idempotency":"external_side_effect","input_schema":{},"latency_class":"minutes",)"
       R"("model_preference":"claude-sonnet","name":"w","output_schema":{},"sandbox":{"net":["api.example.com"]},)"
       R"("skills_required":["pdf"],"steerable":true,"streaming":true,"tools_required":["search","fetch"],)"
       R"("validation_policies":{"title":"coerce"}})"},
      {"ConditionArrayForm", Source::value,
       R"({"name":"w","description":"d","input_schema":{},"output_schema":{},"conditions":["x == 1"]})",
       R"({"bindings":{},"concurrency":1,"conditions":{"expression":"x == 1"},"cost_class":"cheap","description":"d",)"
       R"("input_schema":{},"latency_class":"seconds","name":"w","output_schema":{},"steerable":false,)"
       R"("streaming":false})"},
      {"NullOptionalsAndEmptyListsAbsent", Source::value,
       R"({"name":"w","description":"d","input_schema":{},"output_schema":{},"conditions":null,)"
       R"("model_preference":null,)"
       R"("validation_policies":null,"sandbox":null,"idempotency":null,"tools_required":[],"skills_required":[]})",
       R"({"bindings":{},"concurrency":1,"cost_class":"cheap","description":"d","input_schema":{},)"
       R"("latency_class":"seconds","name":"w","output_schema":{},"steerable":false,"streaming":false})"},
      {"EmptyPolicyMapKept", Source::value,
       R"({"name":"w","description":"d","input_schema":{},"output_schema":{},"validation_policies":{}})",
       R"({"bindings":{},"concurrency":1,"cost_class":"cheap","description":"d","input_schema":{},)"
       R"("latency_class":"seconds","name":"w","output_schema":{},"steerable":false,"streaming":false,)"
       R"("validation_policies":{}})"},
      {"UnknownKeysDropped", Source::value,
       R"({"name":"w","description":"d","input_schema":{},"output_schema":{},"Name":"x","version":{"major":1}})",
       R"({"bindings":{},"concurrency":1,"cost_class":"cheap","description":"d","input_schema":{},)"
       R"("latency_class":"seconds","name":"w","output_schema":{},"steerable":false,"streaming":false})"},
      {"RepeatedNameInValueKeepsLast", Source::value,
       R"({"name":"first","name":"second","description":"d","input_schema":{},"output_schema":{}})",
       R"({"bindings":{},"concurrency":1,"cost_class":"cheap","description":"d","input_schema":{},)"
       R"("latency_class":"seconds","name":"second","output_schema":{},"steerable":false,"streaming":false})"},
      {"ArrayOfTen", Source::value, R"(["w","d",{},{},{},[],[],null,2,null])",
       R"({"bindings":{},"concurrency":2,"cost_class":"cheap","description":"d","input_schema":{},)"
       R"("latency_class":"seconds","name":"w","output_schema":{},"steerable":false,"streaming":false})"},
      {"ArrayOfSeventeen", Source::value,
       R"(["w","d",{},{},{"a":"b.c"},["t"],[],"m",3,{"expression":"ok"},"hours","free",true,false,{"a":"fail"},{},)"
       R"("idempotent"])",
       R"({"bindings":{"a":"b.c"},"concurrency":3,"conditions":{"expression":"ok"},"cost_class":"free",)"
       R"("description":"d",)"
       R"("idempotency":"idempotent","input_schema":{},"latency_class":"hours","model_preference":"m","name":"w",)"
       R"("output_schema":{},"sandbox":{},"steerable":false,"streaming":true,"tools_required":["t"],)"
       R"("validation_policies":{"a":"fail"}})"},
  });
}

TEST(WorkerDeclarationTest, RefusesWithExactTexts) {
  // Holds the four required fields and ends in a comma, so each case appends one key and the
  // closing brace.
  const std::string prefix = R"({"name":"w","description":"d","input_schema":{},"output_schema":{},)";
  // A binding that matches neither form gets this one generic text, with no detail about the
  // value.
  constexpr std::string_view kBinding = "data did not match any variant of untagged enum Binding";
  // Concurrency must fit an unsigned 32-bit integer: 4294967296 is 2^32, one past the largest
  // value, and -1 and 1.5 are refused as well. A condition may be neither a bare string nor an
  // empty array. With two array elements, the first must be the expression string, so a map is
  // refused. Booleans do not accept "true" or 1. The idempotency text needs underscores. A
  // repeated key read from buffered text is refused with no position given.
  expect_refused<WorkerDeclaration>({
      {"MissingOutputSchema", Source::value, R"({"name":"w","description":"d","input_schema":{}})",
       "missing field `output_schema`"},
      {"MissingNameAndOutputSchema", Source::value, R"({"description":"d","input_schema":{}})", "missing field `name`"},
      {"ConcurrencyNegative", Source::value, prefix + R"("concurrency":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"ConcurrencyTooLarge", Source::value, prefix + R"("concurrency":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"ConcurrencyFraction", Source::value, prefix + R"("concurrency":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"ConditionsText", Source::value, prefix + R"("conditions":"x == 1"})",
       R"(invalid type: string "x == 1", expected struct Condition)"},
      {"ConditionsEmptyArray", Source::value, prefix + R"("conditions":[]})",
       "invalid length 0, expected struct Condition with 1 element"},
      {"ConditionsTwo", Source::value, prefix + R"("conditions":[{"expression":"a"},{"expression":"b"}]})",
       "invalid type: map, expected a string"},
      {"ToolsNull", Source::value, prefix + R"("tools_required":null})", "invalid type: null, expected a sequence"},
      {"BindingsNull", Source::value, prefix + R"("bindings":null})", "invalid type: null, expected a map"},
      {"BindingNumber", Source::value, prefix + R"("bindings":{"a":1}})", kBinding},
      {"BindingUnknownKind", Source::value, prefix + R"("bindings":{"a":{"type":"teleport"}}})", kBinding},
      {"StreamingText", Source::value, prefix + R"("streaming":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"StreamingNumber", Source::value, prefix + R"("streaming":1})", "invalid type: integer `1`, expected a boolean"},
      {"IdempotencyHyphen", Source::value, prefix + R"("idempotency":"external-side-effect"})",
       "unknown variant `external-side-effect`, expected `idempotent` or `external_side_effect`"},
      {"RepeatedNameInBufferedText", Source::buffered_text,
       R"({"name":"a","name":"b","description":"d","input_schema":{},"output_schema":{}})", "duplicate field `name`"},
      {"ArrayOfThree", Source::value, R"(["w","d",{}])",
       "invalid length 3, expected struct WorkerDeclaration with 17 elements"},
      {"ArrayOfFour", Source::value, R"(["w","d",{},{}])",
       "invalid length 7, expected struct WorkerDeclaration with 17 elements"},
      {"ArrayOfEight", Source::value, R"(["w","d",{},{},{},[],[],null])",
       "invalid length 9, expected struct WorkerDeclaration with 17 elements"},
      {"ArrayOfNine", Source::value, R"(["w","d",{},{},{},[],[],null,1])",
       "invalid length 9, expected struct WorkerDeclaration with 17 elements"},
      {"ArrayOfEighteen", Source::value,
       R"(["w","d",{},{},{},[],[],null,1,null,"hours","free",true,false,null,null,null,1])",
       "invalid length 18, expected fewer elements in array"},
      {"Text", Source::value, R"("w")", R"(invalid type: string "w", expected struct WorkerDeclaration)"},
      {"Null", Source::value, "null", "invalid type: null, expected struct WorkerDeclaration"},
  });
}

}  // namespace
}  // namespace agent_proto
