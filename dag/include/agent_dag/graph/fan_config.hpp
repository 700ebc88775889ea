#pragma once

// The fan-out and fan-in settings of a workflow graph. A node with an each() binding runs once
// per element of a producer's list (`FanOutConfig`); a node with a collect() binding gathers the
// results of a fanned-out producer (`FanInConfig`). Derivation records at most one of each per
// node, keyed by the node's name; the executor reads them.

#include <optional>
#include <string>
#include <vector>

namespace agent_dag::graph {

struct FanOutConfig {
  // The producer whose list is fanned out, and the path of the list in its output.
  std::string source_agent;
  std::vector<std::string> source_field_path;
  // The node that runs once per element, and its input field bound by each().
  std::string target_node;
  std::string target_field;

  friend bool operator==(const FanOutConfig&, const FanOutConfig&) = default;
};

struct FanInConfig {
  std::string source_agent;
  std::string target_node;
  // The input field bound by collect().
  std::string target_field;
  // The collect()'s filter, as written.
  std::optional<std::string> where_condition;

  friend bool operator==(const FanInConfig&, const FanInConfig&) = default;
};

}  // namespace agent_dag::graph
