/*
 * Tests how OrchestratorDeclaration is read from JSON objects and arrays, which defaults it gets
 * and which exact refusal texts it gives. minimal() and full() give expected values with only the
 * required fields set and with every field set. Separate tests check that a non-finite temperature
 * is written as null. They also check that every diagnostic form hides api_key, while the JSON
 * form keeps it.
 */
#include "agent_proto/capability/orchestrator_declaration.hpp"

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::Source;

// Only the required fields are set, and everything else keeps the struct's defaults. These match
// what a two-key object reads as: strategies empty, max_dag_depth 5, max_parallel_dags 1 and every
// optional empty.
OrchestratorDeclaration minimal() {
  OrchestratorDeclaration o;
  o.name = "planner";
  o.description = "Plans workflows";
  return o;
}

// Every field gets a value different from its default, so a read that dropped or misplaced any
// field fails the equality check.
OrchestratorDeclaration full() {
  OrchestratorDeclaration o = minimal();
  o.strategies = {"sequential", "parallel"};
  o.max_dag_depth = 0;
  o.max_parallel_dags = 4;
  o.system_prompt = "You plan.";
  o.system_prompt_path = "/etc/quelmo/prompt.md";
  o.model = "claude-sonnet";
  // Read from the integer 1 in EveryField, this is written back as 1.0.
  o.temperature = 1.0;
  // The largest u64 cannot be held exactly in a double, so the exact round trip checks that
  // max_tokens stays an integer end to end.
  o.max_tokens = std::numeric_limits<std::uint64_t>::max();
  o.thinking_enabled = false;
  o.stop_sequences = {"END"};
  o.endpoint_name = "primary";
  // The fixed prefix of this key is what the diagnostic test searches for in every printed form.
  o.api_key = "sk-live-1234567890";
  o.base_url = "https://llm.example.com";
  o.provider = "openai";
  return o;
}

TEST(OrchestratorDeclarationTest, ReadsWithDefaultsAndWritesBack) {
  // EveryField reads keys in reverse order and writes them back sorted. Unknown keys with any
  // value type are skipped. The array form is positional: two elements fill the required fields,
  // and sixteen fill every field in declaration order.
  expect_read<OrchestratorDeclaration>({
      {"NameAndDescription", Source::value, R"({"name":"planner","description":"Plans workflows"})", minimal(),
       R"({"description":"Plans workflows","max_dag_depth":5,"max_parallel_dags":1,"name":"planner","strategies":[]})"},
      {"NullOptionalsAbsent", Source::value,
       R"({"name":"planner","description":"Plans workflows","model":null,"api_key":null,"temperature":null,)"
       R"("max_tokens":null,"thinking_enabled":null})",
       minimal()},
      {"EveryField", Source::text,
       R"({"provider":"openai","base_url":"https://llm.example.com","api_key":"sk-live-1234567890",)"
       R"("endpoint_name":"primary","stop_sequences":["END"],"thinking_enabled":false,)"
       R"("max_tokens":18446744073709551615,"temperature":1,"model":"claude-sonnet",)"
       R"("system_prompt_path":"/etc/quelmo/prompt.md","system_prompt":"You plan.","max_parallel_dags":4,)"
       R"("max_dag_depth":0,"strategies":["sequential","parallel"],"description":"Plans workflows","name":"planner"})",
       full(),
       R"({"api_key":"sk-live-1234567890","base_url":"https://llm.example.com","description":"Plans workflows",)"
       R"("endpoint_name":"primary","max_dag_depth":0,"max_parallel_dags":4,"max_tokens":18446744073709551615,)"
       R"("model":"claude-sonnet","name":"planner","provider":"openai","stop_sequences":["END"],)"
       R"("strategies":["sequential","parallel"],"system_prompt":"You plan.",)"
       R"("system_prompt_path":"/etc/quelmo/prompt.md","temperature":1.0,"thinking_enabled":false})"},
      {"UnknownKeysAnywhere", Source::value,
       R"({"aaa":[1],"name":"planner","mmm":{"x":null},"description":"Plans workflows","zzz":true})", minimal()},
      {"ArrayOfTwo", Source::value, R"(["planner","Plans workflows"])", minimal()},
      {"ArrayOfSixteen", Source::value,
       R"(["planner","Plans workflows",["sequential","parallel"],0,4,"You plan.","/etc/quelmo/prompt.md",)"
       R"("claude-sonnet",1,18446744073709551615,false,["END"],"primary","sk-live-1234567890",)"
       R"("https://llm.example.com","openai"])",
       full()},
  });
}

TEST(OrchestratorDeclarationTest, RefusesWithExactTexts) {
  // max_dag_depth and max_parallel_dags are u32, so 4294967296 (2^32) and null are refused, and
  // max_tokens refuses a fraction. RepeatedAfterNull shows that a null first occurrence still
  // counts as seen, so the second model key is a duplicate. Arrays of 1 or 17 elements are
  // refused.
  expect_refused<OrchestratorDeclaration>({
      {"MissingDescription", Source::value, R"({"name":"p"})", "missing field `description`"},
      {"MissingBoth", Source::value, R"({"model":"m"})", "missing field `name`"},
      {"NullName", Source::value, R"({"name":null,"description":"d"})", "invalid type: null, expected a string"},
      {"NullStopSequences", Source::value, R"({"name":"p","description":"d","stop_sequences":null})",
       "invalid type: null, expected a sequence"},
      {"NumberInStrategies", Source::value, R"({"name":"p","description":"d","strategies":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"DepthTooLarge", Source::value, R"({"name":"p","description":"d","max_dag_depth":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"DepthNull", Source::value, R"({"name":"p","description":"d","max_parallel_dags":null})",
       "invalid type: null, expected u32"},
      {"MaxTokensFraction", Source::value, R"({"name":"p","description":"d","max_tokens":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"TemperatureText", Source::value, R"({"name":"p","description":"d","temperature":"hot"})",
       R"(invalid type: string "hot", expected f64)"},
      {"ThinkingNumber", Source::value, R"({"name":"p","description":"d","thinking_enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"RepeatedAfterNull", Source::text, R"({"model":null,"model":"m"})",
       "duplicate field `model` at line 1 column 21"},
      {"ArrayOfOne", Source::value, R"(["p"])",
       "invalid length 1, expected struct OrchestratorDeclaration with 16 elements"},
      {"ArrayOfSeventeen", Source::value, R"(["p","d",[],5,1,null,null,null,null,null,null,[],null,null,null,null,1])",
       "invalid length 17, expected fewer elements in array"},
      {"Number", Source::value, "1", "invalid type: integer `1`, expected struct OrchestratorDeclaration"},
      // A key of another type is refused by its kind alone: its value never reaches a log line.
      {"KeyInteger", Source::value, R"({"name":"p","description":"d","api_key":73194627})",
       "invalid type: integer, expected a string"},
      {"KeyBoolean", Source::value, R"({"name":"p","description":"d","api_key":false})",
       "invalid type: boolean, expected a string"},
      {"KeyObject", Source::value, R"({"name":"p","description":"d","api_key":{"k":"73194627"}})",
       "invalid type: map, expected a string"},
      {"KeyFloatInText", Source::text, R"({"name":"p","description":"d","api_key":7319.4627})",
       "invalid type: floating point, expected a string at line 1 column 49"},
  });
}

// NaN has no JSON form, so the writer emits null. Reading that null back gives no temperature, as
// NullOptionalsAbsent shows.
TEST(OrchestratorDeclarationTest, WritesNonFiniteTemperatureAsNull) {
  OrchestratorDeclaration o = minimal();
  o.temperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(encoding::to_json(o).at("temperature"), Json());
}

// debug_string follows the struct's field order and prints optionals as Some(...) or None. A
// present api_key always prints as [REDACTED].
TEST(OrchestratorDeclarationTest, DiagnosticFormsNeverShowTheKey) {
  const OrchestratorDeclaration o = full();
  const std::string debug = o.debug_string();
  EXPECT_EQ(
      debug,
      "OrchestratorDeclaration { name: \"planner\", description: \"Plans workflows\", strategies: [\"sequential\", "
      "\"parallel\"], max_dag_depth: 0, max_parallel_dags: 4, system_prompt: Some(\"You plan.\"), "
      "system_prompt_path: Some(\"/etc/quelmo/prompt.md\"), model: Some(\"claude-sonnet\"), temperature: "
      "Some(1.0), max_tokens: Some(18446744073709551615), thinking_enabled: Some(false), stop_sequences: "
      "[\"END\"], endpoint_name: Some(\"primary\"), api_key: Some(\"[REDACTED]\"), base_url: "
      "Some(\"https://llm.example.com\"), provider: Some(\"openai\") }");
  // The stream operator and gtest's printer must give the same redacted text, because either can
  // end up in a failure message.
  std::ostringstream streamed;
  streamed << o;
  EXPECT_EQ(streamed.str(), debug);
  EXPECT_EQ(testing::PrintToString(o), debug);
  // Searching for only the key's prefix also catches a partial leak, not just the whole key.
  for (const std::string& form : {debug, streamed.str(), testing::PrintToString(o)}) {
    EXPECT_EQ(form.find("sk-live"), std::string::npos);
  }
  // An absent key prints as None rather than a redacted marker, so the diagnostic form shows only
  // whether a key is set.
  EXPECT_EQ(minimal().debug_string(),
            "OrchestratorDeclaration { name: \"planner\", description: \"Plans workflows\", strategies: [], "
            "max_dag_depth: 5, max_parallel_dags: 1, system_prompt: None, system_prompt_path: None, model: None, "
            "temperature: None, max_tokens: None, thinking_enabled: None, stop_sequences: [], endpoint_name: None, "
            "api_key: None, base_url: None, provider: None }");
  // The wire form keeps the key as held.
  EXPECT_EQ(encoding::to_json(o).at("api_key"), "sk-live-1234567890");
}

}  // namespace
}  // namespace agent_proto
