/*
 * Tests DAG node types, DAG submissions and DAG status reports as they are read from payloads and
 * written back. It also tests write_run_status, which puts a run status into a JSON object. The
 * PrintTo overloads let gtest print node types and node statuses by their text forms in failure
 * messages. Submission cases pin the defaults for missing keys, the array form of a node, and the
 * exact refusal for each wrong shape. Status cases pin that a missing cost reads as zero usage,
 * and which empty parts are left out when written.
 */
#include "agent_proto/message/dag_messages.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/messages.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// gtest finds PrintTo by argument-dependent lookup in the type's namespace, so these sit in
// agent_proto and not in the anonymous namespace. maybe_unused stops warnings when no assertion
// prints these types.
[[maybe_unused]] static void PrintTo(DagNodeType type, std::ostream* os) { *os << encoding::text_of(type); }
[[maybe_unused]] static void PrintTo(const DagNodeStatus& status, std::ostream* os) {
  *os << encoding::to_text(status);
}

namespace {

using test_support::expect_round_trips;
using test_support::message_from;
using test_support::parsed;
using test_support::Source;

// Zero usage as written: keys are ascending and cost_usd appears as 0.0, because cost_usd is
// written as a floating point value even when the input was an integer.
constexpr std::string_view kZeroUsage =
    R"({"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0})";

// Splices the zero-usage object between two fragments. For example, before {"cost": and after }
// give {"cost":{...zero usage...}}.
std::string with_zero_usage(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kZeroUsage) + std::string(after);
}

TEST(DagNodeTypeTest, WritesAndReadsEachText) {
  // Each enumerator must write as its text, and that text must read back to the same enumerator.
  test_support::expect_written_and_read_as_text<DagNodeType>({
      {DagNodeType::worker, "worker"},
      {DagNodeType::team, "team"},
  });
}

TEST(DagNodeTypeTest, RefusesEveryOtherText) {
  // Matching is exact: a different case, a surrounding space or a plural is refused. The error
  // lists both accepted texts.
  test_support::expect_refused<DagNodeType>({
      {"Capitalised", Source::value, R"("Worker")", "unknown variant `Worker`, expected `worker` or `team`"},
      {"TrailingSpace", Source::value, R"("team ")", "unknown variant `team `, expected `worker` or `team`"},
      {"Plural", Source::value, R"("teams")", "unknown variant `teams`, expected `worker` or `team`"},
      {"Empty", Source::value, R"("")", "unknown variant ``, expected `worker` or `team`"},
  });
}

// max_parallel_nodes has no lower bound, so 0 is kept, and the u32 maximum 4294967295 round trips.
TEST(DagSubmitMsgTest, ReadsAndWritesBack) {
  // Missing keys are filled and then written out: empty binding_overrides and loop_configs, a
  // budget_limit with both caps null, and max_parallel_nodes 20. A null or missing
  // global_timeout_ms is left out. Empty node-level overrides are dropped, but the
  // submission-level map is always written. Loop configs gain on_max "accept_last", and unknown
  // node keys such as note are dropped. The array node ["a",{"team":null},"t",{},null,null,7]
  // fills id, type, name, binding_overrides, conditions, retry and timeout_ms in that order. The
  // type may be an object keyed by its variant.
  expect_round_trips({
      {"OnlyRequiredKeys", "dag_submit", R"({"dag_id":"d","nodes":[]})",
       R"({"binding_overrides":{},"budget_limit":{"max_cost_usd":null,"max_tokens":null},"dag_id":"d",)"
       R"("loop_configs":[],"max_parallel_nodes":20,"nodes":[]})"},
      {"NullTimeLimitIsAbsent", "dag_submit", R"({"dag_id":"d","nodes":[],"global_timeout_ms":null})",
       R"({"binding_overrides":{},"budget_limit":{"max_cost_usd":null,"max_tokens":null},"dag_id":"d",)"
       R"("loop_configs":[],"max_parallel_nodes":20,"nodes":[]})"},
      {"NoParallelismLowerBound", "dag_submit", R"({"dag_id":"d","nodes":[],"max_parallel_nodes":0})",
       R"({"binding_overrides":{},"budget_limit":{"max_cost_usd":null,"max_tokens":null},"dag_id":"d",)"
       R"("loop_configs":[],"max_parallel_nodes":0,"nodes":[]})"},
      {"EmptyNodeOverridesAreLeftOutButTheSubmissionsAreNot", "dag_submit",
       R"({"dag_id":"d","binding_overrides":{},)"
       R"("nodes":[{"id":"a","type":"worker","name":"w","binding_overrides":{}}]})",
       R"({"binding_overrides":{},"budget_limit":{"max_cost_usd":null,"max_tokens":null},"dag_id":"d",)"
       R"("loop_configs":[],"max_parallel_nodes":20,"nodes":[{"id":"a","name":"w","type":"worker"}]})"},
      {"EveryKey", "dag_submit",
       R"({"nodes":[{"timeout_ms":9,"retry":{"max_attempts":2,"backoff_ms":5,"backoff_multiplier":1.5},)"
       R"("conditions":{"expression":"a.ok"},"binding_overrides":{"q":{"type":"input","field":"q"},"p":"a.x"},)"
       R"("name":"reviewers","type":"team","id":"b","note":"skipped"}],"dag_id":"d",)"
       R"("binding_overrides":{"b":{"q":"a.y"}},"loop_configs":[{"between":["a","b"],"condition":"b.done",)"
       R"("max_iterations":2}],"global_timeout_ms":1000,"max_parallel_nodes":4294967295,)"
       R"("budget_limit":{"max_tokens":10}})",
       R"({"binding_overrides":{"b":{"q":"a.y"}},"budget_limit":{"max_cost_usd":null,"max_tokens":10},)"
       R"("dag_id":"d","global_timeout_ms":1000,"loop_configs":[{"between":["a","b"],"condition":"b.done",)"
       R"("max_iterations":2,"on_max":"accept_last"}],"max_parallel_nodes":4294967295,)"
       R"("nodes":[{"binding_overrides":{"p":"a.x","q":{"field":"q","type":"input"}},)"
       R"("conditions":{"expression":"a.ok"},"id":"b","name":"reviewers","retry":{"backoff_ms":5,)"
       R"("backoff_multiplier":1.5,"max_attempts":2},"timeout_ms":9,"type":"team"}]})"},
      {"NodeAsArrayAndTypeAsObject", "dag_submit", R"({"dag_id":"d","nodes":[["a",{"team":null},"t",{},null,null,7]]})",
       R"({"binding_overrides":{},"budget_limit":{"max_cost_usd":null,"max_tokens":null},"dag_id":"d",)"
       R"("loop_configs":[],"max_parallel_nodes":20,"nodes":[{"id":"a","name":"t","timeout_ms":7,"type":"team"}]})"},
  });
}

// The defaults are checked in the struct directly, so a default that writes the same as an
// explicit value still shows here.
TEST(DagSubmitMsgTest, ReadsDefaultsForMissingKeys) {
  auto message = message_from("dag_submit", R"({"dag_id":"d","nodes":[{"id":"a","type":"worker","name":"w"}]})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  const auto& submit = std::get<DagSubmitMsg>(*message);
  EXPECT_EQ(submit.dag_id, "d");
  EXPECT_TRUE(submit.binding_overrides.empty());
  EXPECT_TRUE(submit.loop_configs.empty());
  EXPECT_EQ(submit.global_timeout_ms, std::nullopt);
  EXPECT_EQ(submit.max_parallel_nodes, 20u);
  // The budget must equal a default-built BudgetLimit, with both caps unset.
  EXPECT_EQ(submit.budget_limit, BudgetLimit{});
  ASSERT_EQ(submit.nodes.size(), 1u);
  const DagNode& node = submit.nodes[0];
  EXPECT_EQ(node.id, "a");
  EXPECT_EQ(node.type, DagNodeType::worker);
  EXPECT_EQ(node.name, "w");
  EXPECT_TRUE(node.binding_overrides.empty());
  EXPECT_EQ(node.conditions, std::nullopt);
  EXPECT_EQ(node.retry, std::nullopt);
  EXPECT_EQ(node.timeout_ms, std::nullopt);
}

TEST(DagSubmitMsgTest, Refusals) {
  // kNode is a minimal node that reads; the last check proves this, so each refusal below fails
  // only through its own change.
  constexpr std::string_view kNode = R"({"id":"a","type":"worker","name":"w"})";
  // with appends one key to a submission that otherwise reads; with_node wraps one node in an
  // otherwise valid submission.
  auto with = [](std::string_view extra) { return R"({"dag_id":"d","nodes":[],)" + std::string(extra) + "}"; };
  auto with_node = [](std::string_view node) { return R"({"dag_id":"d","nodes":[)" + std::string(node) + "]}"; };
  // Payloads and errors are parallel lists matched by index, so an entry added to one needs its
  // partner at the same index in the other.
  const std::vector<std::string> payloads = {
      R"({"nodes":[]})",
      R"({"dag_id":"d"})",
      with("\"max_parallel_nodes\":null"),
      with("\"loop_configs\":null"),
      with("\"binding_overrides\":null"),
      with("\"budget_limit\":null"),
      with("\"max_parallel_nodes\":4294967296"),
      with("\"max_parallel_nodes\":-1"),
      with("\"global_timeout_ms\":2.5"),
      R"({"dag_id":"d","nodes":"a"})",
      with_node(R"({"type":"worker","name":"w"})"),
      with_node(R"({"id":"a","name":"w"})"),
      with_node(R"({"id":"a","type":"worker"})"),
      with_node(R"({"id":"a","type":"Worker","name":"w"})"),
      with_node(R"({"id":"a","type":"worker","name":"w","timeout_ms":{}})"),
      with_node(R"({"id":"a","type":"worker","name":"w","binding_overrides":null})"),
      with_node(R"({"id":"a","type":"worker","name":"w","binding_overrides":{"x":5}})"),
      with_node(R"({"id":"a","type":"worker","name":"w","conditions":"a.ok"})"),
      with_node(R"({"id":"a","type":"worker","name":"w","retry":{"max_attempts":1}})"),
      with_node("3"),
      with_node(R"(["a","worker","w"])"),
      with(R"("loop_configs":[{"between":["a"],"condition":"c","max_iterations":1}])"),
      with(R"("budget_limit":{"max_tokens":-5})"),
  };
  // The errors show the widths and forms. max_parallel_nodes is a u32, while global_timeout_ms and
  // the budget caps are u64. A binding override must match one of the Binding forms. A loop's
  // between must hold exactly two ids. A partial retry needs backoff_ms.
  const std::vector<std::string_view> errors = {
      "missing field `dag_id`",
      "missing field `nodes`",
      "invalid type: null, expected u32",
      "invalid type: null, expected a sequence",
      "invalid type: null, expected a map",
      "invalid type: null, expected struct BudgetLimit",
      "invalid value: integer `4294967296`, expected u32",
      "invalid value: integer `-1`, expected u32",
      "invalid type: floating point `2.5`, expected u64",
      "invalid type: string \"a\", expected a sequence",
      "missing field `id`",
      "missing field `type`",
      "missing field `name`",
      "unknown variant `Worker`, expected `worker` or `team`",
      "invalid type: map, expected u64",
      "invalid type: null, expected a map",
      "data did not match any variant of untagged enum Binding",
      "invalid type: string \"a.ok\", expected struct Condition",
      "missing field `backoff_ms`",
      "invalid type: integer `3`, expected struct DagNode",
      "invalid length 4, expected struct DagNode with 7 elements",
      "invalid length 1, expected a tuple of size 2",
      "invalid value: integer `-5`, expected u64",
  };
  // Stops the test before errors[i] could run past the end or pair a payload with the wrong error.
  ASSERT_EQ(payloads.size(), errors.size());
  std::vector<test_support::RefusalCase> cases;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // The payload text doubles as the case name, so a failure names the input that caused it.
    cases.push_back({payloads[i], "dag_submit", payloads[i], errors[i]});
  }
  test_support::expect_refused(cases);
  // This is the control case: the same builder around kNode reads, so each refusal above comes
  // from its own change.
  EXPECT_TRUE(message_from("dag_submit", with_node(kNode)).has_value());
}

// A missing cost_total reads as zero usage and is always written. A node's cost is written even
// when zero, while a null result, empty instances and a null iteration are left out. An instance
// cost may be given as a five-element array. started_at and completed_at take any text and are not
// checked as times. An integer cost_usd of 1 is written as 1.0, and result keys are sorted.
// Unknown node keys are dropped.
TEST(DagStatusMsgTest, ReadsAndWritesBack) {
  expect_round_trips({
      {"NoCostTotalIsZeroUsage", "dag_status", R"({"dag_id":"d","status":"running","nodes":[]})",
       with_zero_usage(R"({"cost_total":)", R"(,"dag_id":"d","nodes":[],"status":"running"})")},
      {"NullResultAndEmptyInstancesAreLeftOut", "dag_status",
       R"({"dag_id":"d","status":"completed","nodes":[{"id":"a","type":"worker","status":"completed",)"
       R"("result":null,"instances":[],"iteration":null,"extra":1}]})",
       with_zero_usage(R"({"cost_total":)", "") +
           with_zero_usage(R"(,"dag_id":"d","nodes":[{"cost":)",
                           R"(,"id":"a","status":"completed","type":"worker"}],)") +
           R"("status":"completed"})"},
      {"EveryNodeKey", "dag_status",
       R"({"dag_id":"d","status":"failed","cost_total":{"tokens_in":1,"tokens_out":2,"cache_read_tokens":3,)"
       R"("cache_write_tokens":4,"cost_usd":0.5},"nodes":[{"id":"a","type":"team","status":"failed",)"
       R"("instances":[{"instance_id":"a#0","status":"failed","cost":[0,0,0,0,0]}],"iteration":4294967295,)"
       R"("result":{"b":[],"a":false},"error":{"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":true},)"
       R"("started_at":"not a time","completed_at":"","cost":{"tokens_in":0,"tokens_out":0,"cache_read_tokens":0,)"
       R"("cache_write_tokens":0,"cost_usd":1}}]})",
       R"({"cost_total":{"cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5,"tokens_in":1,"tokens_out":2},)"
       R"("dag_id":"d","nodes":[{"completed_at":"","cost":{"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("cost_usd":1.0,"tokens_in":0,"tokens_out":0},"error":{"code":"WORKER_EXECUTION_ERROR","message":"boom",)"
       R"("retryable":true},"id":"a","instances":[{"cost":{"cache_read_tokens":0,"cache_write_tokens":0,)"
       R"("cost_usd":0.0,"tokens_in":0,"tokens_out":0},"instance_id":"a#0","status":"failed"}],)"
       R"("iteration":4294967295,"result":{"a":false,"b":[]},"started_at":"not a time","status":"failed",)"
       R"("type":"team"}],"status":"failed"})"},
  });
}

TEST(DagStatusMsgTest, ReadsNodeStatusesByTheirRules) {
  auto message = message_from(
      "dag_status", R"({"dag_id":"d","status":"cancelled","nodes":[{"id":"a","type":"worker","status":"skipped",)"
                    R"("result":null},{"id":"b","type":"worker","status":"completed","result":[1]}]})");
  ASSERT_TRUE(message.has_value()) << message.error().text();
  // The node aggregate is positional: id, type and status come first, then instances and one
  // optional. The sixth field is the result, followed by three more optionals and the node cost. A
  // missing cost compares equal to UsageStats{}.
  const DagStatusMsg expected{
      "d",
      DagStatus::cancelled,
      {DagNodeStatus{"a", DagNodeType::worker, NodeStatus::skipped, {}, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, UsageStats{}},
       DagNodeStatus{"b", DagNodeType::worker, NodeStatus::completed, {}, std::nullopt, parsed("[1]"), std::nullopt,
                     std::nullopt, std::nullopt, UsageStats{}}},
      UsageStats{}};
  EXPECT_EQ(std::get<DagStatusMsg>(*message), expected);
}

TEST(DagStatusMsgTest, Refusals) {
  // Run and node statuses have separate lists. pending is only a node status, so it is refused for
  // the run.
  constexpr std::string_view kRunStatuses = "expected one of `running`, `completed`, `failed`, `cancelled`";
  constexpr std::string_view kNodeStatuses =
      "expected one of `pending`, `running`, `completed`, `failed`, `skipped`, `cancelled`";
  // A null cost_total is refused even though a missing one reads as zero usage. iteration is a
  // u32, started_at must be a string, an error needs a code and each instance needs a cost.
  test_support::expect_refused({
      {"NoDagId", "dag_status", R"({"status":"running","nodes":[]})", "missing field `dag_id`"},
      {"NoStatus", "dag_status", R"({"dag_id":"d","nodes":[]})", "missing field `status`"},
      {"NoNodes", "dag_status", R"({"dag_id":"d","status":"running"})", "missing field `nodes`"},
      {"NodeStatusForTheRun", "dag_status", R"({"dag_id":"d","status":"pending","nodes":[]})",
       "unknown variant `pending`, " + std::string(kRunStatuses)},
      {"NullCostTotal", "dag_status", R"({"dag_id":"d","status":"running","nodes":[],"cost_total":null})",
       "invalid type: null, expected struct UsageStats"},
      {"NodeWithoutId", "dag_status",
       R"({"dag_id":"d","status":"running","nodes":[{"type":"worker","status":"running"}]})",
       "missing field `id`"},
      {"NodeWithoutType", "dag_status", R"({"dag_id":"d","status":"running","nodes":[{"id":"a","status":"running"}]})",
       "missing field `type`"},
      {"NodeWithoutStatus", "dag_status", R"({"dag_id":"d","status":"running","nodes":[{"id":"a","type":"team"}]})",
       "missing field `status`"},
      {"RunStatusForANode", "dag_status",
       R"({"dag_id":"d","status":"running","nodes":[{"id":"a","type":"team","status":"done"}]})",
       "unknown variant `done`, " + std::string(kNodeStatuses)},
      {"IterationBeyondItsWidth", "dag_status",
       R"({"dag_id":"d","status":"running","nodes":[{"id":"a","type":"team","status":"running",)"
       R"("iteration":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"NumericStartTime", "dag_status",
       R"({"dag_id":"d","status":"running","nodes":[{"id":"a","type":"team","status":"running","started_at":1}]})",
       "invalid type: integer `1`, expected a string"},
      {"ErrorWithoutCode", "dag_status",
       R"({"dag_id":"d","status":"running","nodes":[{"id":"a","type":"team","status":"failed",)"
       R"("error":{"message":"m"}}]})",
       "missing field `code`"},
      {"InstanceWithoutCost", "dag_status",
       R"({"dag_id":"d","status":"running","nodes":[{"id":"a","type":"team","status":"running",)"
       R"("instances":[{"instance_id":"a#0","status":"running"}]}]})",
       "missing field `cost`"},
      {"NodeNotARecord", "dag_status", R"({"dag_id":"d","status":"running","nodes":["a"]})",
       "invalid type: string \"a\", expected struct DagNodeStatus"},
  });
}

// write_run_status stores the status's text under the given key and leaves the object's other keys
// alone.
TEST(WriteRunStatusTest, SetsTheKeyToTheStatusText) {
  struct Case {
    DagStatus status;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {DagStatus::running, R"({"dag_id":"d","status":"running"})"},
      {DagStatus::completed, R"({"dag_id":"d","status":"completed"})"},
      {DagStatus::failed, R"({"dag_id":"d","status":"failed"})"},
      {DagStatus::cancelled, R"({"dag_id":"d","status":"cancelled"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Json object = parsed(R"({"dag_id":"d"})");
    // The helper takes the object map by reference, so the value must already hold an object
    // before get_ref is called.
    message::write_run_status(object.get_ref<Json::object_t&>(), "status", c.status);
    // Dumped keys are ascending, so dag_id precedes status in every case.
    EXPECT_EQ(json::dump(object), c.written);
  }
}

TEST(WriteRunStatusTest, ReplacesAValueTheKeyHeld) {
  Json object = parsed(R"({"status":{"old":true},"z":1})");
  std::string key = "status";
  // An existing value of any type under the key is replaced, and unrelated keys such as z stay.
  message::write_run_status(object.get_ref<Json::object_t&>(), key, DagStatus::failed);
  // Changing the key string afterwards does not change the written key, which shows the key was
  // not held by reference.
  key = "changed";
  EXPECT_EQ(json::dump(object), R"({"status":"failed","z":1})");
}

}  // namespace
}  // namespace agent_proto
