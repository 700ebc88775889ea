#pragma once

// One edge of a workflow graph, from a producer node to a consumer node, and the field flows it
// carries: which input fields of the consumer read from the producer, along which path of the
// producer's output, through which binding. The flags say whether the consumer fans out over
// the producer's list (each()), gathers a fan-out's results (collect(), collect_count()), or is
// a loop edge (never set by derivation: loops are carried by the graph's loop list).

#include <string>
#include <vector>

namespace agent_dag::graph {

struct FieldFlow {
  // The consumer's input field.
  std::string target_field;
  // The producer's name.
  std::string source_agent;
  // The path into the producer's output; empty unless the binding is a field reference, each()
  // or collect().
  std::vector<std::string> source_field_path;
  // The display form of the binding expression.
  std::string binding_expr;

  friend bool operator==(const FieldFlow&, const FieldFlow&) = default;
};

struct DagEdgeInfo {
  // The consumer's bindings that read from the producer, in the order derivation found them.
  std::vector<FieldFlow> fields;
  bool is_fan_out = false;
  bool is_fan_in = false;
  bool is_loop = false;

  friend bool operator==(const DagEdgeInfo&, const DagEdgeInfo&) = default;
};

}  // namespace agent_dag::graph
