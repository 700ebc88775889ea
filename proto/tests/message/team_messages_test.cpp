/*
 * Checks team references and the team execute, status and peer messages. A TeamReference is either
 * a bare name string or an inline declaration object, and any input that fits neither gives one
 * fixed message with no detail about what failed. The tests read it directly through
 * encoding::from_json and as the team key of team_execute, while team_status accepts only a name
 * there. Written forms have sorted keys, fill in defaults such as empty bindings, zero usage and
 * empty scope chains, and drop unknown keys.
 */
#include "agent_proto/message/team_messages.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/messages.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::expect_refused;
using test_support::expect_round_trips;
using test_support::message_from;
using test_support::parsed;
using test_support::Source;

// The single error for a TeamReference that fits neither form, whatever made the declaration fail.
constexpr std::string_view kTeamNoMatch = "data did not match any variant of untagged enum TeamReference";
// The written form of an all-zero UsageStats, with cost_usd written as 0.0; the tests use it
// wherever usage takes its default.
constexpr std::string_view kNoUsage =
    R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0})";

// An empty string still counts as a name. An inline declaration gets empty entry_bindings and
// exit_bindings and loses its unknown keys, and null schemas are kept.
TEST(TeamReferenceTest, ReadsANameOrAnInlineDeclaration) {
  test_support::expect_written_back<TeamReference>({
      {"Name", Source::value, R"("reviewers")", R"("reviewers")"},
      {"EmptyName", Source::value, R"("")", R"("")"},
      {"NameInText", Source::text, R"( "reviewers" )", R"("reviewers")"},
      {"Inline", Source::value,
       R"({"name":"t","description":"d","input_schema":{"type":"object"},"output_schema":{},"nodes":["a"],)"
       R"("entry":"a","exit":"a","ignored":1})",
       R"({"description":"d","entry":"a","entry_bindings":{},"exit":"a","exit_bindings":{},)"
       R"("input_schema":{"type":"object"},"name":"t","nodes":["a"],"output_schema":{}})"},
      {"InlineInText", Source::text,
       R"({"name":"t","description":"d","input_schema":null,"output_schema":null,"nodes":[],"entry":"","exit":""})",
       R"({"description":"d","entry":"","entry_bindings":{},"exit":"","exit_bindings":{},"input_schema":null,)"
       R"("name":"t","nodes":[],"output_schema":null})"},
  });
  // In each form only one accessor is non-null: name() for the string form, declaration() for the
  // object form.
  auto name = encoding::from_json<TeamReference>(Json("reviewers"));
  ASSERT_TRUE(name.has_value()) << name.error().text();
  ASSERT_NE(name->name(), nullptr);
  EXPECT_EQ(*name->name(), "reviewers");
  EXPECT_EQ(name->declaration(), nullptr);
  auto declared = encoding::from_json<TeamReference>(
      parsed(R"({"name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":[],"entry":"a",)"
             R"("exit":"b"})"));
  ASSERT_TRUE(declared.has_value()) << declared.error().text();
  EXPECT_EQ(declared->name(), nullptr);
  ASSERT_NE(declared->declaration(), nullptr);
  EXPECT_EQ(declared->declaration()->exit, "b");
}

// A declaration missing entry, or holding a node of the wrong type, fails as a whole and gives the
// generic message. When read from text the position is appended, and column 2 is the closing brace
// of {}.
TEST(TeamReferenceTest, AnythingElseMatchesNoForm) {
  test_support::expect_refused<TeamReference>({
      {"Number", Source::value, "3", kTeamNoMatch},
      {"Null", Source::value, "null", kTeamNoMatch},
      {"DeclarationWithoutEntry", Source::value,
       R"({"name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":[],"exit":"a"})", kTeamNoMatch},
      {"DeclarationWithABadMember", Source::value,
       R"({"name":"t","description":"d","input_schema":{},"output_schema":{},"nodes":[7],"entry":"a","exit":"a"})",
       kTeamNoMatch},
      {"EmptyObjectInText", Source::text, "{}", std::string(kTeamNoMatch) + " at line 1 column 2"},
  });
}

// input is kept even as null, empty overrides are left out, and overrides are written with
// backoff_multiplier as a float (2 becomes 2.0). Inline nodes may be plain names or objects, and
// unknown keys are dropped inside nodes and at the top level.
TEST(TeamExecuteMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NamedTeamWithoutOverrides", "team_execute", R"({"execution_id":"e","team":"reviewers","input":{"b":1,"a":2}})",
       R"({"execution_id":"e","input":{"a":2,"b":1},"team":"reviewers"})"},
      {"NullInputIsKept", "team_execute", R"({"execution_id":"e","team":"","input":null})",
       R"({"execution_id":"e","input":null,"team":""})"},
      {"EmptyOverridesAreLeftOut", "team_execute", R"({"execution_id":"e","team":"t","input":1,"overrides":{}})",
       R"({"execution_id":"e","input":1,"team":"t"})"},
      {"Overrides", "team_execute",
       R"({"execution_id":"e","team":"t","input":[],"overrides":{"w":{"retry":{"max_attempts":2,"backoff_ms":1,)"
       R"("backoff_multiplier":2},"validation_policies":{}},"v":{}},"more":"skipped"})",
       R"({"execution_id":"e","input":[],"overrides":{"v":{},"w":{"retry":{"backoff_ms":1,"backoff_multiplier":2.0,)"
       R"("max_attempts":2},"validation_policies":{}}},"team":"t"})"},
      {"InlineTeam", "team_execute",
       R"({"execution_id":"e","input":{},"team":{"name":"t","description":"d","input_schema":{},"output_schema":{},)"
       R"("nodes":["a",{"id":"i","team":"inner","x":1}],"entry":"a","exit":"i","entry_bindings":{"q":"input.q"}}})",
       R"({"execution_id":"e","input":{},"team":{"description":"d","entry":"a","entry_bindings":{"q":"input.q"},)"
       R"("exit":"i","exit_bindings":{},"input_schema":{},"name":"t","nodes":["a",{"id":"i","team":"inner"}],)"
       R"("output_schema":{}}})"},
  });
  // A string team reads as a name, and a missing overrides reads as an empty map.
  auto message = message_from("team_execute", R"({"execution_id":"e","team":"t","input":null})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  const auto& execute = std::get<TeamExecuteMsg>(*message);
  EXPECT_EQ(execute.execution_id, "e");
  ASSERT_NE(execute.team.name(), nullptr);
  EXPECT_EQ(*execute.team.name(), "t");
  EXPECT_TRUE(execute.input.is_null());
  EXPECT_TRUE(execute.overrides.empty());
}

// overrides may be left out but not sent as null, and override fields are typed, so a negative
// concurrency fails its u32 range. A team of the wrong shape gives only the generic reference
// message.
TEST(TeamExecuteMsgTest, Refusals) {
  expect_refused({
      {"NoExecutionId", "team_execute", R"({"team":"t","input":1})", "missing field `execution_id`"},
      {"NoTeam", "team_execute", R"({"execution_id":"e","input":1})", "missing field `team`"},
      {"NoInput", "team_execute", R"({"execution_id":"e","team":"t"})", "missing field `input`"},
      {"TeamAsNumber", "team_execute", R"({"execution_id":"e","team":5,"input":1})", kTeamNoMatch},
      {"TeamMissingDeclarationKeys", "team_execute",
       R"({"execution_id":"e","team":{"name":"t","description":"d"},"input":1})", kTeamNoMatch},
      {"NullOverrides", "team_execute", R"({"execution_id":"e","team":"t","input":1,"overrides":null})",
       "invalid type: null, expected a map"},
      {"OverrideOfTheWrongKind", "team_execute",
       R"({"execution_id":"e","team":"t","input":1,"overrides":{"w":{"concurrency":-1}}})",
       "invalid value: integer `-1`, expected u32"},
      {"NullExecutionId", "team_execute", R"({"execution_id":null,"team":"t","input":1})",
       "invalid type: null, expected a string"},
  });
}

// scope_chain and cost_total default to an empty list and zero usage and are always written, and
// each node gains a zero cost. cost_total may also be an array read by position: [1,2,3,4,0.5]
// becomes tokens_in 1, tokens_out 2, cache_read_tokens 3, cache_write_tokens 4 and cost_usd 0.5.
TEST(TeamStatusMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"DefaultsAreWritten", "team_status", R"({"execution_id":"e","team":"t","status":"completed","nodes":[]})",
       R"({"cost_total":)" + std::string(kNoUsage) +
           R"(,"execution_id":"e","nodes":[],"scope_chain":[],"status":"completed","team":"t"})"},
      {"EveryKey", "team_status",
       R"({"nodes":[{"id":"a","type":"worker","status":"running"}],"scope_chain":["outer","t"],"status":"running",)"
       R"("team":"t","execution_id":"e","cost_total":[1,2,3,4,0.5],"unknown":[]})",
       R"({"cost_total":{"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5,"tokens_in":1,"tokens_out":2},)"
       R"("execution_id":"e","nodes":[{"cost":)" + std::string(kNoUsage) +
           R"(,"id":"a","status":"running","type":"worker"}],"scope_chain":["outer","t"],"status":"running",)"
           R"("team":"t"})"},
  });
  auto message = message_from("team_status", R"({"execution_id":"e","team":"t","status":"cancelled","nodes":[]})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  // Built positionally; a default UsageStats matches the zero cost_total read when the key is
  // missing.
  const TeamStatusMsg expected{"e", "t", DagStatus::cancelled, {}, {}, UsageStats{}};
  EXPECT_EQ(std::get<TeamStatusMsg>(*message), expected);
}

// Unlike team_execute, team here must be a plain string, so an inline object is refused by its
// type. A run status takes only running, completed, failed or cancelled, and a node type only
// worker or team.
TEST(TeamStatusMsgTest, Refusals) {
  expect_refused({
      {"NoExecutionId", "team_status", R"({"team":"t","status":"running","nodes":[]})", "missing field `execution_id`"},
      {"NoTeam", "team_status", R"({"execution_id":"e","status":"running","nodes":[]})", "missing field `team`"},
      {"NoStatus", "team_status", R"({"execution_id":"e","team":"t","nodes":[]})", "missing field `status`"},
      {"NoNodes", "team_status", R"({"execution_id":"e","team":"t","status":"running"})", "missing field `nodes`"},
      {"InlineTeam", "team_status",
       R"({"execution_id":"e","team":{"name":"t"},"status":"running","nodes":[]})",
       "invalid type: map, expected a string"},
      {"UnknownRunStatus", "team_status", R"({"execution_id":"e","team":"t","status":"skipped","nodes":[]})",
       "unknown variant `skipped`, expected one of `running`, `completed`, `failed`, `cancelled`"},
      {"NullScopeChain", "team_status",
       R"({"execution_id":"e","team":"t","status":"running","nodes":[],"scope_chain":null})",
       "invalid type: null, expected a sequence"},
      {"NullCostTotal", "team_status",
       R"({"execution_id":"e","team":"t","status":"running","nodes":[],"cost_total":null})",
       "invalid type: null, expected struct UsageStats"},
      {"BadNodeStatus", "team_status",
       R"({"execution_id":"e","team":"t","status":"running","nodes":[{"id":"a","type":"crew","status":"running"}]})",
       "unknown variant `crew`, expected `worker` or `team`"},
  });
}

// Null data is kept, and the stray x key is dropped.
TEST(PeerMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NullData", "peer_message", R"({"dag_id":"d","from_node":"a","to_node":"b","data":null})",
       R"({"dag_id":"d","data":null,"from_node":"a","to_node":"b"})"},
      {"ObjectData", "peer_message", R"({"to_node":"b","from_node":"a","dag_id":"d","data":{"z":[],"k":1},"x":0})",
       R"({"dag_id":"d","data":{"k":1,"z":[]},"from_node":"a","to_node":"b"})"},
  });
}

// The sender, the target and data are each required, and a node id must be a string, not null.
TEST(PeerMsgTest, Refusals) {
  expect_refused({
      {"NoData", "peer_message", R"({"dag_id":"d","from_node":"a","to_node":"b"})", "missing field `data`"},
      {"NoTarget", "peer_message", R"({"dag_id":"d","from_node":"a","data":1})", "missing field `to_node`"},
      {"NullSender", "peer_message", R"({"dag_id":"d","from_node":null,"to_node":"b","data":1})",
       "invalid type: null, expected a string"},
  });
}

}  // namespace
}  // namespace agent_proto
