#pragma once

// The part of a workflow run that depends on its graph alone: the graph, and, once a run of it
// has started, the graph's validation, its topology and the plans of its nodes. Immutable once
// worked out and shared by reference count, so that every run of the same graph reads one layout
// instead of building its own (the runtime keeps one per list of worker declarations). It holds
// no state of any run.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/error/validation_report.hpp"

namespace agent_dag::execution {

// The topology and node plans of a graph (defined with the executor's parts).
struct RunPlans;

class RunLayout {
 public:
  // The layout of `graph`; nothing is worked out yet. Cannot fail.
  explicit RunLayout(graph::DagGraph graph);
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

 private:
  graph::DagGraph graph_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const RunPlans> plans_;
  // Set once, under the lock, and never changed after.
  mutable std::optional<agent_proto::ValidationReport> validation_;
};

}  // namespace agent_dag::execution
