#pragma once

// Test helpers for the workflow-graph tests: graphs written as a node list and an edge list,
// worker and team declarations written in a line, and bindings read from JSON text.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_dag/graph/dag_graph.hpp"
#include "support/json_text.hpp"
#include "agent_proto/capability/team_declaration.hpp"
#include "agent_proto/capability/worker_declaration.hpp"
#include "agent_proto/encoding/codec.hpp"

namespace agent_dag::test_support {

// A node named `name` with every other member at its default.
inline graph::DagNodeInfo plain_node(std::string name) {
  graph::DagNodeInfo node;
  node.worker_name = name;
  node.name = std::move(name);
  return node;
}

// A graph holding plain nodes of the names given, in order, and the edges given, in order.
inline graph::DagGraph graph_of(std::initializer_list<std::string> nodes,
                                std::initializer_list<std::pair<std::string, std::string>> edges) {
  graph::DagGraph graph;
  for (const auto& name : nodes) {
    if (!graph.add_node(plain_node(name))) ADD_FAILURE() << "cannot add node " << name;
  }
  for (const auto& [from, to] : edges) {
    if (!graph.add_edge(from, to, graph::DagEdgeInfo{})) ADD_FAILURE() << "cannot add edge " << from << "->" << to;
  }
  return graph;
}

// Nodes n0 ... n{count-1} with an edge from each to the next, and from the last back to n0 when
// `closed`.
inline graph::DagGraph chain_graph(int count, bool closed = false) {
  graph::DagGraph graph;
  for (int i = 0; i < count; ++i) {
    if (!graph.add_node(plain_node("n" + std::to_string(i)))) ADD_FAILURE() << "cannot add node " << i;
  }
  const int edges = closed ? count : count - 1;
  for (int i = 0; i < edges; ++i) {
    const std::string from = "n" + std::to_string(i);
    const std::string to = "n" + std::to_string((i + 1) % count);
    if (!graph.add_edge(from, to, graph::DagEdgeInfo{})) ADD_FAILURE() << "cannot add edge " << from;
  }
  return graph;
}

// A binding read from its JSON text: a JSON string is a text binding, an object an expression.
inline agent_proto::Binding binding_of(std::string_view json_text) {
  auto binding = agent_proto::encoding::from_json<agent_proto::Binding>(read_json(json_text));
  if (!binding) {
    ADD_FAILURE() << "not a binding: " << json_text;
    return agent_proto::Binding(std::string());
  }
  return std::move(*binding);
}

// A map of text bindings: field to binding text.
inline graph::BindingMap text_bindings(std::initializer_list<std::pair<std::string, std::string>> entries) {
  graph::BindingMap bindings;
  for (const auto& [field, text] : entries) bindings.emplace(field, agent_proto::Binding(text));
  return bindings;
}

// A worker declaration with open schemas and the given text bindings.
inline agent_proto::WorkerDeclaration worker_decl(std::string name,
                                                  std::initializer_list<std::pair<std::string, std::string>> bindings = {}) {
  agent_proto::WorkerDeclaration worker;
  worker.name = std::move(name);
  worker.input_schema = agent_proto::Json::object();
  worker.output_schema = agent_proto::Json::object();
  worker.bindings = text_bindings(bindings);
  return worker;
}

// A team declaration listing `members` (worker names, or nested teams as {id, team}).
inline agent_proto::TeamDeclaration team_decl(std::string name, std::vector<agent_proto::NodeRef> members) {
  agent_proto::TeamDeclaration team;
  team.name = std::move(name);
  team.input_schema = agent_proto::Json::object();
  team.output_schema = agent_proto::Json::object();
  team.nodes = std::move(members);
  return team;
}

// A nested-team member.
inline agent_proto::NodeRef nested(std::string id, std::string team) {
  return agent_proto::NodeRef(agent_proto::node_ref::Team{std::move(id), std::move(team)});
}

}  // namespace agent_dag::test_support
