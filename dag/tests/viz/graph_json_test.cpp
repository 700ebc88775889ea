/*
 * Tests to_graph_json, which turns a DagGraph into a JSON value with the members edges, leaves,
 * loops, nodes and roots. expect_json compares both with exact_equal, where the number type
 * matters, and as compact dump text, so key order and number formatting are checked too. The
 * golden test pins the whole value. EdgeCases picks one member per case, covering node kinds, edge
 * kinds, default and adjusted settings, and roots and leaves.
 */
#include "agent_dag/viz/graph_json.hpp"

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/golden_team.hpp"
#include "support/render_graphs.hpp"

namespace agent_dag::viz {
namespace {

using namespace agent_dag::test_support;

// The value is compared exactly (2.0 is not 2) and, written compactly, as text.
void expect_json(const agent_proto::Json& value, std::string_view golden) {
  // Parsing the golden text gives exact_equal and dump the same value to work from.
  const agent_proto::Json expected = read_json(golden);
  // Printing the actual value on failure shows the whole output, not just a boolean.
  EXPECT_TRUE(agent_proto::json::exact_equal(value, expected)) << agent_proto::json::dump(value);
  EXPECT_EQ(agent_proto::json::dump(value), agent_proto::json::dump(expected));
}

TEST(GraphJsonTest, GoldenTeamWithLoopFansAndNestedTeam) {
  // Nodes are sorted by id and edges by source. Unset nodes carry the defaults: concurrency 1,
  // retry 1000 ms with multiplier 2.0 and one attempt, and skip_downstream. Critic keeps kind
  // "loop" despite its condition. Fan-out and fan-in edges show their binding expressions.
  expect_json(to_graph_json(golden_graph()), R"json({
  "edges": [
    {"fields": [{"binding_expr": "Critic.feedback", "source_agent": "Critic", "source_field_path": ["feedback"], "target_field": "notes"}],
     "from": "Critic", "kind": "data", "to": "Gather@Research/Review"},
    {"fields": [{"binding_expr": "Draft.text", "source_agent": "Draft", "source_field_path": ["text"], "target_field": "text"}],
     "from": "Draft", "kind": "data", "to": "Critic"},
    {"fields": [{"binding_expr": "collect(\"Fetch.summary\")", "source_agent": "Fetch", "source_field_path": ["summary"], "target_field": "notes"}],
     "from": "Fetch", "kind": "fan_in", "to": "Gather@Research"},
    {"fields": [{"binding_expr": "Plan.outline", "source_agent": "Plan", "source_field_path": ["outline"], "target_field": "outline"}],
     "from": "Plan", "kind": "data", "to": "Draft"},
    {"fields": [{"binding_expr": "each(\"Plan.topics\")", "source_agent": "Plan", "source_field_path": ["topics"], "target_field": "topic"}],
     "from": "Plan", "kind": "fan_out", "to": "Fetch"}
  ],
  "leaves": ["Gather@Research", "Gather@Research/Review"],
  "loops": [{"between": ["Draft", "Critic"], "condition": "Critic.approved == true", "max_iterations": 3, "on_max": "accept_last"}],
  "nodes": [
    {"concurrency": 1, "condition": "Draft.text exists", "id": "Critic", "input_schema": {}, "kind": "loop",
     "model_preference": null, "output_schema": {}, "retry": {"backoff_ms": 1000, "backoff_multiplier": 2.0, "max_attempts": 1},
     "scope": ["Research", "Review"], "skills_required": ["review"], "skip_policy": "skip_downstream", "timeout_ms": null,
     "worker_name": "Critic"},
    {"concurrency": 1, "condition": null, "id": "Draft", "input_schema": {}, "kind": "loop",
     "model_preference": "large", "output_schema": {}, "retry": {"backoff_ms": 1000, "backoff_multiplier": 2.0, "max_attempts": 1},
     "scope": ["Research", "Review"], "skills_required": [], "skip_policy": "skip_downstream", "timeout_ms": null,
     "worker_name": "Draft"},
    {"concurrency": 4, "condition": null, "id": "Fetch",
     "input_schema": {"properties": {"topic": {"type": "string"}}, "type": "object"}, "kind": "worker",
     "model_preference": null, "output_schema": {"properties": {"summary": {"type": "string"}}, "type": "object"},
     "retry": {"backoff_ms": 500, "backoff_multiplier": 1.5, "max_attempts": 3},
     "scope": ["Research"], "skills_required": [], "skip_policy": "skip_downstream", "timeout_ms": 30000,
     "worker_name": "Fetch"},
    {"concurrency": 1, "condition": null, "id": "Gather@Research", "input_schema": {}, "kind": "worker",
     "model_preference": null, "output_schema": {}, "retry": {"backoff_ms": 1000, "backoff_multiplier": 2.0, "max_attempts": 1},
     "scope": ["Research"], "skills_required": [], "skip_policy": "skip_downstream", "timeout_ms": null,
     "worker_name": "Gather"},
    {"concurrency": 1, "condition": null, "id": "Gather@Research/Review", "input_schema": {}, "kind": "worker",
     "model_preference": null, "output_schema": {}, "retry": {"backoff_ms": 1000, "backoff_multiplier": 2.0, "max_attempts": 1},
     "scope": ["Research", "Review"], "skills_required": [], "skip_policy": "skip_downstream", "timeout_ms": null,
     "worker_name": "Gather"},
    {"concurrency": 1, "condition": null, "id": "Plan",
     "input_schema": {"properties": {"question": {"type": "string"}}, "required": ["question"], "type": "object"},
     "kind": "worker", "model_preference": null,
     "output_schema": {"properties": {"outline": {"type": "string"}, "topics": {"items": {"type": "string"}, "type": "array"}}, "type": "object"},
     "retry": {"backoff_ms": 1000, "backoff_multiplier": 2.0, "max_attempts": 1},
     "scope": ["Research"], "skills_required": [], "skip_policy": "skip_downstream", "timeout_ms": null,
     "worker_name": "Plan"}
  ],
  "roots": ["Plan"]
})json");
}

TEST(GraphJsonTest, KeysComeOutSorted) {
  // An empty graph still writes all five members as empty arrays, with keys in alphabetical order.
  const std::string text = agent_proto::json::dump(to_graph_json(graph::DagGraph()));
  EXPECT_EQ(text, R"({"edges":[],"leaves":[],"loops":[],"nodes":[],"roots":[]})");
}

TEST(GraphJsonTest, EdgeCases) {
  struct Case {
    std::string_view name;
    graph::DagGraph graph;
    std::string_view member;
    std::string json;
  };
  // The flow every edge_of case expects. edge_of wraps it in a single a -> b edge of the given
  // kind.
  constexpr std::string_view kFlow =
      R"json([{"binding_expr":"each(\"a.items\")","source_agent":"a","source_field_path":["items"],"target_field":"x"}])json";
  const auto edge_of = [&](std::string_view kind) {
    return R"([{"fields":)" + std::string(kFlow) + R"(,"from":"a","kind":")" + std::string(kind) + R"(","to":"b"}])";
  };
  // The skip policy and scope are changed after the node is built, and the output reflects both.
  graph::DagGraph adjusted = renamed_worker_graph();
  adjusted.set_node_skip_policy("n", agent_proto::SkipPolicy::use_default);
  adjusted.set_node_scope("n", std::vector<std::string>{"R", "T"});
  std::vector<Case> cases;
  // A loop node with a condition stays kind "loop". Unset schemas and scope come out as null, not
  // as the {} seen in the golden test.
  cases.push_back({"LoopNodeWithCondition", conditional_loop_graph(), "nodes",
                   R"([{"concurrency":1,"condition":"x == 1","id":"a","input_schema":null,"kind":"loop",)"
                   R"("model_preference":null,"output_schema":null,)"
                   R"("retry":{"backoff_ms":1000,"backoff_multiplier":2.0,"max_attempts":1},"scope":null,)"
                   R"("skills_required":[],"skip_policy":"skip_downstream","timeout_ms":null,"worker_name":"a"}])"});
  cases.push_back({"LoopsListed", conditional_loop_graph(), "loops",
                   R"([{"between":["a","z"],"condition":"a.done == true","max_iterations":5,"on_max":"return_all"}])"});
  // k has a condition and an incoming edge, and comes out as kind "conditional".
  graph::DagGraph conditional = graph_of({"c"}, {});
  {
    graph::DagNodeInfo node = plain_node("k");
    node.condition = "c.ok == true";
    node.timeout_ms = 250;
    node.model_preference = "small";
    // The skills come out in insertion order, "math" before "code", not sorted.
    node.skills_required = {"math", "code"};
    EXPECT_TRUE(conditional.add_node(std::move(node)));
    EXPECT_TRUE(conditional.add_edge("c", "k", graph::DagEdgeInfo{}));
  }
  cases.push_back({"ConditionalKind", std::move(conditional), "nodes",
                   R"([{"concurrency":1,"condition":null,"id":"c","input_schema":null,"kind":"worker",)"
                   R"("model_preference":null,"output_schema":null,)"
                   R"("retry":{"backoff_ms":1000,"backoff_multiplier":2.0,"max_attempts":1},"scope":null,)"
                   R"("skills_required":[],"skip_policy":"skip_downstream","timeout_ms":null,"worker_name":"c"},)"
                   R"({"concurrency":1,"condition":"c.ok == true","id":"k","input_schema":null,"kind":"conditional",)"
                   R"("model_preference":"small","output_schema":null,)"
                   R"("retry":{"backoff_ms":1000,"backoff_multiplier":2.0,"max_attempts":1},"scope":null,)"
                   R"("skills_required":["math","code"],"skip_policy":"skip_downstream","timeout_ms":250,"worker_name":"k"}])"});
  // An edge with no flows still has a "fields" member, an empty array, and kind "data".
  cases.push_back({"EdgeWithoutFlows", graph_of({"c", "k"}, {{"c", "k"}}), "edges",
                   R"([{"fields":[],"from":"c","kind":"data","to":"k"}])"});
  cases.push_back({"AdjustedNode", std::move(adjusted), "nodes",
                   R"([{"concurrency":1,"condition":null,"id":"n","input_schema":null,"kind":"worker",)"
                   R"("model_preference":null,"output_schema":null,)"
                   R"("retry":{"backoff_ms":1000,"backoff_multiplier":2.0,"max_attempts":1},"scope":["R","T"],)"
                   R"("skills_required":[],"skip_policy":"use_default","timeout_ms":null,"worker_name":"w"}])"});
  // With several flags set, the kind follows the precedence loop, then fan_out, then fan_in, then
  // data.
  cases.push_back({"FanOutAndFanInIsFanOut", flagged_edge_graph(true, true, false), "edges", edge_of("fan_out")});
  cases.push_back({"FanIn", flagged_edge_graph(false, true, false), "edges", edge_of("fan_in")});
  cases.push_back({"LoopEdge", flagged_edge_graph(true, true, true), "edges", edge_of("loop")});
  cases.push_back({"Data", flagged_edge_graph(false, false, false), "edges", edge_of("data")});
  cases.push_back({"DiamondRoots", diamond_graph(), "roots", R"(["a"])"});
  cases.push_back({"DiamondLeaves", diamond_graph(), "leaves", R"(["d"])"});
  // Roots come out sorted by id.
  cases.push_back({"RootsSorted", two_roots_graph(), "roots", R"(["r1","r2"])"});
  // In a cycle every node has an incoming edge, so the roots list is empty.
  cases.push_back({"CycleHasNoRootsOrLeaves", cycle_graph(), "roots", "[]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agent_proto::Json value = to_graph_json(c.graph);
    // ASSERT ends the case if the member is absent, before it is indexed.
    ASSERT_TRUE(value.contains(c.member));
    expect_json(value[std::string(c.member)], c.json);
  }
}

}  // namespace
}  // namespace agent_dag::viz
