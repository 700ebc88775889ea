#pragma once

// From a team closure to the workflow graph that a run of it executes, or that a team
// visualisation renders: one node per worker instance (named by its instance id, reaching its
// registered worker), the instance's bindings and team overrides, the loops that the teams of the
// closure declare (their endpoints rewritten to instance ids), the nodes' scopes and their
// validation policies. A run and a rendering differ only in the parameters below: a run adds its
// options, refuses teams with entry or exit bindings and words two errors its own way.

#include <expected>
#include <string_view>

#include "agent_dag/closure/closure.hpp"
#include "agent_dag/execution/run_layout.hpp"
#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/workflow/run_request.hpp"

namespace agent_runtime::workflow {

struct ClosureGraphParams {
  // The run's options: binding overrides and node overrides (each looked up by instance id, then
  // by worker name; their validation policies at level "submission") and loops (before the teams'
  // loops). None for a rendering.
  const DagRunOptions* run_options = nullptr;
  // Whether a team of the closure that declares entry or exit bindings is refused.
  bool refuse_team_bindings = true;
  // The text after "Worker '{name}'" when an instance's worker has left the registry.
  std::string_view vanished_worker = "";
  // The text before the derivation error's debug form when the graph cannot be derived.
  std::string_view derivation_failed = "";
};

// The parameters of a run's graph.
[[nodiscard]] ClosureGraphParams run_graph_params(const DagRunOptions& options);

// The parameters of a rendered graph.
[[nodiscard]] ClosureGraphParams rendered_graph_params();

// The graph of a closure with the compiled schemas of its nodes' declarations, by node name
// (each taken with the declaration it belongs to).
struct ClosureGraph {
  agent_dag::graph::DagGraph graph;
  agent_dag::execution::DeclaredSchemaMap schemas;
};

// The graph of `closure` over `registry`. Errors, in the order checked:
// - with `refuse_team_bindings`, DAG_VALIDATION_FAILED for the first registered team of the
//   closure that declares entry or exit bindings {"entry_bindings_count", "exit_bindings_count",
//   "team"};
// - the errors of `resolve_loop_endpoint` for the teams' loops;
// - REGISTRY_NOT_FOUND "Worker '{}'{vanished_worker}" for an instance whose worker has left;
// - DAG_VALIDATION_FAILED "{derivation_failed}{the derivation error's debug form}".
// Not retryable; no details unless named. Reads the registry afresh at every lookup; never waits.
[[nodiscard]] std::expected<ClosureGraph, agent_proto::FrameworkError> graph_from_closure(
    const registry::Registry& registry, const agent_dag::closure::Closure& closure, const ClosureGraphParams& params);

}  // namespace agent_runtime::workflow
