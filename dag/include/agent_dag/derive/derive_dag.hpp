#pragma once

// Graph derivation: from a list of worker declarations and the run's options to a `DagGraph`.
// One node per worker, in list order, with its effective configuration (bindings merged with the
// run's overrides, retry policy, time limit, concurrency, model, validation policies); one edge
// from every producer to every consumer that reads it through a binding, carrying the field
// flows; the fan-out and fan-in settings of each() and collect() bindings; the run's loops. A
// graph with a directed cycle is refused. Static validation of the result is `validate_dag`'s
// job; the submission glue adjusts worker names, scopes and policies afterwards.

#include <expected>
#include <map>
#include <span>
#include <string>

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/capability/worker_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/loop_config.hpp"
#include "agent_proto/types/node_config_override.hpp"

namespace agent_dag::derive {

// Worker name to the bindings that replace its own, field by field.
using BindingOverrides = std::map<std::string, graph::BindingMap>;
// Worker name to the override of its node configuration.
using NodeOverrides = std::map<std::string, agent_proto::NodeConfigOverride>;

// The graph of `workers` under the run's `binding_overrides`, `loop_configs` (copied into the
// graph's loops in their order, unfiltered) and `node_overrides`. A worker name listed more than
// once yields one node, from its first listing; later listings are passed over.
//
// Node settings: retry from the override, else one attempt, 1000 ms, multiplier 2.0; time limit
// from the override; concurrency from the override, else the worker's; model from the override,
// else the worker's preference; validation policies from the override when it lists at least one
// (layer "default"), else the worker's (layer "worker:{name}"). Edges into one consumer are added
// together, after those of every consumer earlier in the list, one per producer in the order the
// consumer's bindings (ascending field name) first name it. A binding naming no listed worker
// adds no edge; loop(), loop_index() and loop_previous() add none either.
//
// Errors (FrameworkError, not retryable, no partial output); every node is checked before any
// edge is drawn, so node errors of any worker win over binding errors:
// - PROTO_MALFORMED_MESSAGE "Worker '{w}': concurrency must be >= 1", details {"field":
//   "concurrency", "value": 0, "worker": w};
// - BINDING_PARSE_ERROR "Worker '{w}' conditions: {parser's message}", details {"expression",
//   "field": "conditions", "reason", "worker"};
// - BINDING_PARSE_ERROR "Worker '{w}' field '{f}': {text form of the parse error}", no details;
// - DAG_VALIDATION_FAILED with the text of `DagGraph::add_node`/`add_edge` (graph full);
// - DAG_CYCLE_DETECTED from `FrameworkError::cycle_detected` with the nodes of the first strongly
//   connected component of more than one node (component-stack order, root last), or with no
//   nodes when the only cycles are self-loops.
// Borrows every argument for the call; pure; runs on the caller's thread.
[[nodiscard]] std::expected<graph::DagGraph, agent_proto::FrameworkError> derive_dag_with(
    std::span<const agent_proto::WorkerDeclaration> workers, const BindingOverrides& binding_overrides,
    std::span<const agent_proto::LoopConfig> loop_configs, const NodeOverrides& node_overrides);

}  // namespace agent_dag::derive
