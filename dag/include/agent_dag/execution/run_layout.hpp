#pragma once

// The part of a workflow run that depends on its graph alone: the graph with the compiled schemas
// of its nodes' declarations, and, once a run of it has started, the graph's validation, its
// topology and the plans of its nodes (with every schema their checks use compiled). Immutable
// once worked out and shared by reference count, so that every run of the same graph reads one
// layout instead of building its own (the runtime keeps one per list of worker declarations), and
// no run compiles a schema. It holds no state of any run.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/error/validation_report.hpp"
#include "agent_proto/schema/declared_schemas.hpp"

namespace agent_dag::execution {

// The compiled schemas of the nodes' worker declarations, by node name (as the runtime's registry
// compiled them when the workers were registered). A node's entry must be the compiled form of
// the node's own input and output schemas.
using DeclaredSchemaMap = std::unordered_map<std::string, agent_proto::schema::DeclaredSchemas>;

// The topology and node plans of a graph (defined with the executor's parts).
struct RunPlans;

class RunLayout {
 public:
  // The layout of `graph`, whose nodes' declared schemas are compiled in `declared` (a node
  // without an entry has its schemas compiled with the plans); nothing is worked out yet. Looks
  // at the nodes' schemas only as far as `costly_to_prepare` needs. Cannot fail.
  explicit RunLayout(graph::DagGraph graph, DeclaredSchemaMap declared = {});
  ~RunLayout();
  RunLayout(const RunLayout&) = delete;
  RunLayout& operator=(const RunLayout&) = delete;

  [[nodiscard]] const graph::DagGraph& graph() const noexcept { return graph_; }

  // The graph's static validation (`validate::validate_dag`), made by the first call and shared
  // by every later one. Thread-safe.
  [[nodiscard]] const agent_proto::ValidationReport& validation() const;

  // The topology and node plans, worked out by the first call that succeeds and shared by every
  // later one. Errors: the DAG_CYCLE_DETECTED error of the graph's topological order (on every
  // call). For a graph that passed validation. Thread-safe; never blocks on I/O.
  [[nodiscard]] std::expected<std::shared_ptr<const RunPlans>, agent_proto::FrameworkError> plans() const;

  // Whether working out the validation and the plans (what the first run of the layout does)
  // may take long enough that a caller on an I/O thread hands it to a pool with `prepare`: the
  // schemas of the nodes that either have no entry in the declared schemas or are wired to
  // another node (a binding or an edge) have compile costs (`compile_cost`) that together pass
  // kCostlySchemaValues, and the validation or the plans are still to be worked out. False once
  // both are. Thread-safe; never blocks on I/O.
  [[nodiscard]] bool costly_to_prepare() const;

  // Works out the validation and, for a graph that passes it, the plans (dropping a plan error,
  // which `plans` gives again), so that the runs that follow find them made. Thread-safe; its
  // cost grows with the graph and its schemas.
  void prepare() const;

 private:
  graph::DagGraph graph_;
  DeclaredSchemaMap declared_;
  // Whether the preparation handles a large schema (see `costly_to_prepare`); fixed at
  // construction.
  bool large_schemas_ = false;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const RunPlans> plans_;
  // Set once, under the lock, and never changed after.
  mutable std::optional<agent_proto::ValidationReport> validation_;
};

}  // namespace agent_dag::execution
