/*
 * Tests how TeamDeclaration, with its NodeRef members and wiring maps, is read from JSON and
 * written back. expect_written_back compares the written text for each input. kRequired holds the
 * seven required fields, and cases wrap it or extend it with optional keys. The refusal table
 * covers missing fields, bad node and binding shapes, null collections and array lengths.
 */
#include "agent_proto/capability/team_declaration.hpp"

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

// There are no braces, so cases can add "{" in front and append more keys before closing. nodes
// mixes a plain string member with an object that names a team.
constexpr std::string_view kRequired =
    R"("name":"research","description":"Researches a topic","input_schema":{},"output_schema":{},)"
    R"("nodes":["fetch",{"id":"review","team":"reviewers"}],"entry":"fetch","exit":"review")";

TEST(TeamDeclarationTest, RequiredFieldsAloneReadWithEmptyWiring) {
  // The input goes through parsed and from_json, so this exercises the reader for parsed values
  // rather than the text reader.
  auto team = encoding::from_json<TeamDeclaration>(parsed("{" + std::string(kRequired) + "}"));
  ASSERT_TRUE(team.has_value()) << team.error().text();
  // Omitted wiring maps and lists read as empty collections.
  EXPECT_TRUE(team->entry_bindings.empty());
  EXPECT_TRUE(team->exit_bindings.empty());
  EXPECT_TRUE(team->binding_overrides.empty());
  EXPECT_TRUE(team->loop_configs.empty());
  EXPECT_TRUE(team->config_overrides.empty());
  ASSERT_EQ(team->nodes.size(), 2U);
  // A plain string reads as the string alternative of NodeRef, and an object with id and team
  // reads as NodeRef::Team.
  EXPECT_EQ(team->nodes[0], NodeRef(std::string("fetch")));
  EXPECT_EQ(team->nodes[1], NodeRef(NodeRef::Team{"review", "reviewers"}));
  // entry_bindings and exit_bindings are written even when empty. binding_overrides, loop_configs
  // and config_overrides are left out when empty. Keys are sorted.
  EXPECT_EQ(json::dump(encoding::to_json(*team)),
            R"({"description":"Researches a topic","entry":"fetch","entry_bindings":{},"exit":"review",)"
            R"("exit_bindings":{},"input_schema":{},"name":"research","nodes":["fetch",{"id":"review",)"
            R"("team":"reviewers"}],"output_schema":{}})");
}

TEST(TeamDeclarationTest, ReadsEachFieldAndWritesItBack) {
  // In EveryField the loop config gains on_max "accept_last" on read, and null schemas are kept as
  // null. An empty inner override map is kept, while empty outer collections are dropped. Repeated
  // keys inside values keep the last value from either source, and a team object reads whatever
  // its key order. ArrayOfEight fills fields up to exit, and the trailing collections default to
  // empty.
  expect_written_back<TeamDeclaration>({
      {"EveryField", Source::text,
       R"({"config_overrides":{"fetch":{"timeout_ms":5000}},"loop_configs":[{"between":["fetch","review"],)"
       R"("condition":"review.done == true","max_iterations":3}],"binding_overrides":{"fetch":{"url":"$input.url"}},)"
       R"("exit_bindings":{"summary":"review.text"},"exit":"review","entry_bindings":{"topic":{"type":"input",)"
       R"("field":"topic"}},)"
       R"("entry":"fetch","nodes":[],"output_schema":null,"input_schema":null,"description":"d","name":"t"})",
       R"({"binding_overrides":{"fetch":{"url":"$input.url"}},"config_overrides":{"fetch":{"timeout_ms":5000}},)"
       R"("description":"d","entry":"fetch","entry_bindings":{"topic":{"field":"topic","type":"input"}},)"
       R"("exit":"review",)"
       R"("exit_bindings":{"summary":"review.text"},"input_schema":null,"loop_configs":[{"between":["fetch","review"],)"
       R"("condition":"review.done == true","max_iterations":3,"on_max":"accept_last"}],"name":"t","nodes":[],)"
       R"("output_schema":null})"},
      {"EmptyInnerOverrideKept", Source::value, "{" + std::string(kRequired) + R"(,"binding_overrides":{"fetch":{}}})",
       R"({"binding_overrides":{"fetch":{}},"description":"Researches a topic","entry":"fetch","entry_bindings":{},)"
       R"("exit":"review","exit_bindings":{},"input_schema":{},"name":"research","nodes":["fetch",{"id":"review",)"
       R"("team":"reviewers"}],"output_schema":{}})"},
      {"EmptyCollectionsLeftOut", Source::value,
       "{" + std::string(kRequired) + R"(,"binding_overrides":{},"loop_configs":[],"config_overrides":{},"extra":[1]})",
       R"({"description":"Researches a topic","entry":"fetch","entry_bindings":{},"exit":"review","exit_bindings":{},)"
       R"("input_schema":{},"name":"research","nodes":["fetch",{"id":"review","team":"reviewers"}],)"
       R"("output_schema":{}})"},
      {"RepeatedKeysInValuesKeepLast", Source::value,
       R"({"name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":[],"entry":"a","entry":"b",)"
       R"("exit":"c","entry_bindings":{"x":"a.x","x":"a.y"},"binding_overrides":{"w":{"f":"a.b"},"w":{"f":"a.c",)"
       R"("f":"a.d"}}})",
       R"({"binding_overrides":{"w":{"f":"a.d"}},"description":"d","entry":"b","entry_bindings":{"x":"a.y"},)"
       R"("exit":"c","exit_bindings":{},"input_schema":{},"name":"t","nodes":[],"output_schema":{}})"},
      {"RepeatedKeysInsideMapsReadFromTextKeepLast", Source::text,
       R"({"name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":[],"entry":"a","exit":"c",)"
       R"("exit_bindings":{"x":"a.x","x":"a.y"},"binding_overrides":{"w":{"f":"a.b"},"w":{"f":"a.c","f":"a.d"}},)"
       R"("config_overrides":{"w":{"model":"m"},"w":{"timeout_ms":1}}})",
       R"({"binding_overrides":{"w":{"f":"a.d"}},"config_overrides":{"w":{"timeout_ms":1}},"description":"d",)"
       R"("entry":"a",)"
       R"("entry_bindings":{},"exit":"c","exit_bindings":{"x":"a.y"},"input_schema":{},"name":"t","nodes":[],)"
       R"("output_schema":{}})"},
      {"NestedTeamTeamBeforeId", Source::value,
       R"({"name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":[{"team":"inner","id":"m"}],)"
       R"("entry":"m","exit":"m"})",
       R"({"description":"d","entry":"m","entry_bindings":{},"exit":"m","exit_bindings":{},"input_schema":{},)"
       R"("name":"t","nodes":[{"id":"m","team":"inner"}],"output_schema":{}})"},
      {"ArrayOfEight", Source::value, R"(["t","d",{},{},[""],"a",{"k":"a.k"},"a"])",
       R"({"description":"d","entry":"a","entry_bindings":{"k":"a.k"},"exit":"a","exit_bindings":{},"input_schema":{},)"
       R"("name":"t","nodes":[""],"output_schema":{}})"},
  });
}

TEST(TeamDeclarationTest, RefusesWithExactTexts) {
  // NodeRef is untagged, so every unmatched shape gives this one message: a number, an id-only
  // object, an array or null.
  constexpr std::string_view kNodeRef = "data did not match any variant of untagged enum NodeRef";
  // all leaves the object open, so each case appends one key and the closing brace. Where that key
  // repeats nodes, the appended value is the one read, which is why the node errors appear.
  const std::string all = "{" + std::string(kRequired);
  // The first missing field in declaration order is reported, for example nodes before exit and
  // description before exit. Key names are case sensitive, wiring collections refuse null, and
  // override values are type-checked, such as timeout_ms as u64. The buffered source words the
  // too-long array error differently from the value source.
  expect_refused<TeamDeclaration>({
      {"MissingExit", Source::value,
       R"({"name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":[],"entry":"a"})",
       "missing field `exit`"},
      {"MissingNodesAndExit", Source::value,
       R"({"name":"t","description":"d","input_schema":{},"output_schema":{},"entry":"a"})", "missing field `nodes`"},
      {"MissingDescriptionAndExit", Source::value,
       R"({"name":"t","input_schema":{},"output_schema":{},"nodes":[],"entry":"a"})", "missing field `description`"},
      {"MissingInputSchema", Source::value,
       R"({"name":"t","description":"d","output_schema":{},"nodes":[],"entry":"a","exit":"b"})",
       "missing field `input_schema`"},
      {"NameInOtherCase", Source::value,
       R"({"Name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":[],"entry":"a","exit":"b"})",
       "missing field `name`"},
      {"NumberMember", Source::value, all + R"(,"nodes":[3]})", kNodeRef},
      {"MemberWithoutTeam", Source::value, all + R"(,"nodes":[{"id":"x"}]})", kNodeRef},
      {"MemberArray", Source::value, all + R"(,"nodes":[["x","y"]]})", kNodeRef},
      {"MemberNull", Source::value, all + R"(,"nodes":[null]})", kNodeRef},
      {"NullEntryBindings", Source::value, all + R"(,"entry_bindings":null})", "invalid type: null, expected a map"},
      {"NullLoopConfigs", Source::value, all + R"(,"loop_configs":null})", "invalid type: null, expected a sequence"},
      {"InnerOverrideNotObject", Source::value, all + R"(,"binding_overrides":{"fetch":"a.b"}})",
       R"(invalid type: string "a.b", expected a map)"},
      {"BadBinding", Source::value, all + R"(,"exit_bindings":{"x":true}})",
       "data did not match any variant of untagged enum Binding"},
      {"BadOverride", Source::value, all + R"(,"config_overrides":{"fetch":{"timeout_ms":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {"RepeatedNameInText", Source::text, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"ArrayOfFive", Source::value, R"(["t","d",{},{},[]])",
       "invalid length 5, expected struct TeamDeclaration with 12 elements"},
      {"ArrayOfSix", Source::value, R"(["t","d",{},{},[],"a"])",
       "invalid length 7, expected struct TeamDeclaration with 12 elements"},
      {"ArrayOfSeven", Source::value, R"(["t","d",{},{},[],"a",{}])",
       "invalid length 7, expected struct TeamDeclaration with 12 elements"},
      {"ArrayOfThirteen", Source::value, R"(["t","d",{},{},[],"a",{},"b",{},{},[],{},1])",
       "invalid length 13, expected fewer elements in array"},
      {"ArrayOfThirteenBuffered", Source::buffered, R"(["t","d",{},{},[],"a",{},"b",{},{},[],{},1])",
       "invalid length 13, expected 12 elements in sequence"},
      {"Text", Source::value, R"("research")", R"(invalid type: string "research", expected struct TeamDeclaration)"},
  });
}

}  // namespace
}  // namespace agent_proto
