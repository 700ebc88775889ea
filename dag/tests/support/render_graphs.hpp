#pragma once

// The small graphs that every rendering test draws, one per edge case of the renderings.

#include <string>
#include <utility>

#include "support/graph_builder.hpp"

namespace agent_dag::test_support {

// Node "n" dispatching to worker "w", no condition.
inline graph::DagGraph renamed_worker_graph() {
  graph::DagGraph graph = graph_of({"n"}, {});
  graph.set_node_worker_name("n", "w");
  return graph;
}

// Node "a" with condition "x == 1", named by a loop together with "z", which is no node.
inline graph::DagGraph conditional_loop_graph() {
  graph::DagGraph graph;
  graph::DagNodeInfo node = plain_node("a");
  node.condition = "x == 1";
  EXPECT_TRUE(graph.add_node(std::move(node)));
  agent_proto::LoopConfig loop;
  loop.between = {"a", "z"};
  loop.condition = "a.done == true";
  loop.max_iterations = 5;
  loop.on_max = agent_proto::OnMaxIterations::return_all;
  graph.set_loops({loop});
  return graph;
}

// a -> b, the edge flagged as given.
inline graph::DagGraph flagged_edge_graph(bool fan_out, bool fan_in, bool is_loop) {
  graph::DagGraph graph = graph_of({"a", "b"}, {});
  graph::DagEdgeInfo edge;
  edge.is_fan_out = fan_out;
  edge.is_fan_in = fan_in;
  edge.is_loop = is_loop;
  edge.fields.push_back(graph::FieldFlow{"x", "a", {"items"}, "each(\"a.items\")"});
  EXPECT_TRUE(graph.add_edge("a", "b", std::move(edge)));
  return graph;
}

inline graph::DagGraph cycle_graph() { return graph_of({"a", "b"}, {{"a", "b"}, {"b", "a"}}); }

inline graph::DagGraph diamond_graph() {
  return graph_of({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}});
}

inline graph::DagGraph two_roots_graph() { return graph_of({"r2", "r1", "x"}, {{"r1", "x"}}); }

// Names, a condition and a worker holding characters that a rendering must escape.
inline graph::DagGraph awkward_names_graph() {
  graph::DagGraph graph;
  graph::DagNodeInfo node = plain_node("say \"hi\"\\");
  node.condition = "a < 1 & b > 'c'";
  node.worker_name = "w\"x";
  EXPECT_TRUE(graph.add_node(std::move(node)));
  EXPECT_TRUE(graph.add_node(plain_node("two\nlines")));
  EXPECT_TRUE(graph.add_edge("say \"hi\"\\", "two\nlines", graph::DagEdgeInfo{}));
  return graph;
}

}  // namespace agent_dag::test_support
