/*
 * Reads ToolDeclaration from parsed JSON values and from text, and checks both the decoded struct
 * and the JSON it writes back. It also checks the exact texts of refusals. Only name, description
 * and parameters are required. The other fields take defaults, which are then written back
 * explicitly: cost cheap, latency seconds, and every flag false. A return_schema or sandbox that
 * is null or absent stays out of the written form. A positional array form is also read, which the
 * tests fill either with its first four entries or with all eleven.
 */
#include "agent_proto/capability/tool_declaration.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Lets gtest print a ToolDeclaration in failure messages as its encoded text. gtest finds it
// through argument-dependent lookup.
[[maybe_unused]] static void PrintTo(const ToolDeclaration& tool, std::ostream* os) { *os << encoding::to_text(tool); }

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::parsed;
using test_support::Source;

// Builds a declaration holding only the three required fields. Passing Json() gives null
// parameters, which the NullParametersKept case shows are read and written back as null rather
// than refused.
ToolDeclaration smallest(Json parameters = Json::object()) {
  ToolDeclaration tool;
  tool.name = "search";
  tool.description = "Search the web";
  tool.parameters = std::move(parameters);
  return tool;
}

TEST(ToolDeclarationTest, ReadsWithDefaultsAndWritesThemBack) {
  // Differs from smallest() only in latency, so one value serves both the one-key-object form and
  // the eleven-element array.
  ToolDeclaration hours = smallest();
  hours.latency_class = LatencyClass::hours;
  ToolDeclaration every = smallest(parsed(R"({"type":"object","properties":{"q":{"type":"string"}}})"));
  every.return_schema = parsed(R"({"type":"array"})");
  every.streaming = true;
  every.steerable = true;
  every.latency_class = LatencyClass::minutes;
  every.cost_class = CostClass::expensive;
  every.idempotent = true;
  every.requires_approval = true;
  // Only the third Sandbox member is set. It writes as {"net":[...]}, with the empty members left
  // out.
  every.sandbox = Sandbox{{}, {}, {"api.search.example"}, {}, {}};
  ToolDeclaration empty_sandbox = smallest();
  // An empty but present sandbox is written as {}, unlike a null sandbox, which reads as absent
  // and is not written.
  empty_sandbox.sandbox = Sandbox{};
  // The EveryField text gives its keys in reverse, showing that key order does not matter when
  // reading. Unknown keys are skipped, including "Name", which differs from "name" only in case.
  // In the array form, entries follow member order: name, description, parameters, return_schema,
  // streaming, steerable, latency, cost, idempotent, requires_approval, sandbox. So "hours" in the
  // seventh place sets the latency.
  expect_read<ToolDeclaration>({
      {"Smallest", Source::value, R"({"name":"search","description":"Search the web","parameters":{}})", smallest(),
       R"({"cost_class":"cheap","description":"Search the web","idempotent":false,"latency_class":"seconds",)"
       R"("name":"search","parameters":{},"requires_approval":false,"steerable":false,"streaming":false})"},
      {"NullParametersKept", Source::value, R"({"name":"search","description":"Search the web","parameters":null})",
       smallest(Json()),
       R"({"cost_class":"cheap","description":"Search the web","idempotent":false,"latency_class":"seconds",)"
       R"("name":"search","parameters":null,"requires_approval":false,"steerable":false,"streaming":false})"},
      {"NullReturnSchemaAndSandboxAbsent", Source::value,
       R"({"name":"search","description":"Search the web","parameters":{},"return_schema":null,"sandbox":null})",
       smallest()},
      {"LatencyAsOneKeyObject", Source::value,
       R"({"name":"search","description":"Search the web","parameters":{},"latency_class":{"hours":null}})", hours},
      {"EmptySandboxWrittenAsObject", Source::value,
       R"({"name":"search","description":"Search the web","parameters":{},"sandbox":{}})", empty_sandbox,
       R"({"cost_class":"cheap","description":"Search the web","idempotent":false,"latency_class":"seconds",)"
       R"("name":"search","parameters":{},"requires_approval":false,"sandbox":{},"steerable":false,)"
       R"("streaming":false})"},
      {"EveryField", Source::text,
       R"({"sandbox":{"net":["api.search.example"]},"requires_approval":true,"idempotent":true,)"
       R"("cost_class":"expensive",)"
       R"("latency_class":"minutes","steerable":true,"streaming":true,"return_schema":{"type":"array"},)"
       R"("parameters":{"type":"object","properties":{"q":{"type":"string"}}},"description":"Search the web",)"
       R"("name":"search"})",
       every,
       R"({"cost_class":"expensive","description":"Search the web","idempotent":true,"latency_class":"minutes",)"
       R"("name":"search","parameters":{"properties":{"q":{"type":"string"}},"type":"object"},)"
       R"("requires_approval":true,)"
       R"("return_schema":{"type":"array"},"sandbox":{"net":["api.search.example"]},"steerable":true,)"
       R"("streaming":true})"},
      {"UnknownKeyIgnored", Source::value,
       R"({"name":"search","description":"Search the web","parameters":{},"Name":"x","version":[1,2]})", smallest()},
      {"ArrayOfFour", Source::value, R"(["search","Search the web",{},null])", smallest()},
      {"ArrayOfEleven", Source::value,
       R"(["search","Search the web",{},null,false,false,"hours","cheap",false,false,null])", hours},
  });
}

TEST(ToolDeclarationTest, RefusesWithExactTexts) {
  // Only the first missing field is named: name is reported even though parameters is missing too.
  // A field that has a default still refuses an explicit null. Enum texts are case-sensitive. A
  // short array is refused with the full count of 11. A repeated key is refused when reading text,
  // with its position: column 18 is the last character of the second "name" key.
  expect_refused<ToolDeclaration>({
      {"MissingNameAndParameters", Source::value, R"({"description":"d"})", "missing field `name`"},
      {"MissingParameters", Source::value, R"({"name":"n","description":"d"})", "missing field `parameters`"},
      {"NullApproval", Source::value, R"({"name":"n","description":"d","parameters":{},"requires_approval":null})",
       "invalid type: null, expected a boolean"},
      {"LatencyOtherCase", Source::value, R"({"name":"n","description":"d","parameters":{},"latency_class":"Seconds"})",
       "unknown variant `Seconds`, expected one of `instant`, `seconds`, `minutes`, `hours`"},
      {"LatencyNull", Source::value, R"({"name":"n","description":"d","parameters":{},"latency_class":null})",
       "invalid type: null, expected string or map"},
      {"CostUnknown", Source::value, R"({"name":"n","description":"d","parameters":{},"cost_class":"cheapest"})",
       "unknown variant `cheapest`, expected one of `free`, `cheap`, `moderate`, `expensive`"},
      {"NameNumber", Source::value, R"({"name":1,"description":"d","parameters":{}})",
       "invalid type: integer `1`, expected a string"},
      {"BadSandbox", Source::value, R"({"name":"n","description":"d","parameters":{},"sandbox":{"net":"*"}})",
       R"(invalid type: string "*", expected a sequence)"},
      {"ArrayOfThree", Source::value, R"(["n","d",{}])",
       "invalid length 3, expected struct ToolDeclaration with 11 elements"},
      {"ArrayOfTwelve", Source::value, R"(["n","d",{},null,false,false,"hours","cheap",false,false,null,1])",
       "invalid length 12, expected fewer elements in array"},
      {"Text", Source::value, R"("search")", R"(invalid type: string "search", expected struct ToolDeclaration)"},
      {"RepeatedKeyInText", Source::text, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
  });
}

}  // namespace
}  // namespace agent_proto
