#pragma once

// Static validation of a finished workflow graph, before any node runs: edge by edge, whether
// both end nodes exist, whether each field flow names a field that the producer's output schema
// and the consumer's input schema know, whether the two field schemas are type-compatible and
// whether a fan-out starts from an array; then warnings about optional fields feeding required
// ones, unconnected nodes, required inputs that nothing supplies and bindings that name no node
// of the graph. Every finding is an entry of the report; nothing fails and the graph is only read.

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/error/validation_report.hpp"

namespace agent_dag::validate {

// The report of `graph`: `nodes` and `edges` its counts, `valid` false exactly when an error was
// added. Errors and warnings are listed in the order found: first the edges in the order they
// were added, their flows in list order (errors "Source node '{}' not found", "Target node '{}'
// not found", "Field '{}' not found in {}'s output schema", "Field '{}' not found in {}'s input
// schema", "Type mismatch: {}", "Fan-out binding references '{}' which is type '{}', expected
// 'array'"; warning "Source field '{}.{}' is optional but target field '{}' is required"); then
// three passes over the nodes in ascending position, each finished before the next: the warnings
// "Node '{}' has no connections, it will execute independently" (graphs of two nodes or more),
// "Required field '{}' on worker '{}' has no binding and no incoming edge, must be provided via
// workflow input" (not for root nodes), and "Binding for field '{}' on worker '{}' reads node
// '{}', which is not in the graph" (once per binding and named node; bindings that do not parse
// are passed over).
//
// A schema "declares its fields" when it is an object with "properties", or without
// "properties" but with a text "type" other than "object"; any other schema is open and accepts
// any path. Borrows the graph for the call; pure; takes no lock.
[[nodiscard]] agent_proto::ValidationReport validate_dag(const graph::DagGraph& graph);

}  // namespace agent_dag::validate
