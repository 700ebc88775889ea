#include "agent_dag/execution/run_layout.hpp"

#include <cstddef>
#include <utility>

#include "agent_dag/execution/run_topology.hpp"
#include "agent_dag/validate/validate_dag.hpp"
#include "agent_proto/schema/validator.hpp"
#include "node_plan.hpp"

namespace agent_dag::execution {

RunLayout::RunLayout(graph::DagGraph graph, DeclaredSchemaMap declared)
    : graph_(std::move(graph)), declared_(std::move(declared)) {
  // A node's large schema costs the layout's preparation a compile when it was not compiled with
  // its declaration, and copies and compiles of its parts when the node is wired to another (its
  // fields' schemas are looked up for the edges and computed bindings; the fields of race() and
  // stream() bindings are taken out of a copy). A lone node with declared schemas costs neither.
  // The costs of the nodes add up: many nodes of schemas each below the bound count as a large one.
  constexpr std::size_t kBound = agent_proto::schema::kCostlySchemaValues;
  std::size_t cost = 0;
  for (const graph::DagGraph::Node& node : graph_.nodes()) {
    const bool wired = !node.info.bindings.empty() || node.first_outgoing != graph::kEndIndex
                       || node.first_incoming != graph::kEndIndex;
    if (!wired && declared_.contains(node.info.name)) continue;
    for (const agent_proto::Json* schema : {&node.info.input_schema, &node.info.output_schema}) {
      cost += agent_proto::schema::compile_cost(*schema, kBound - cost);
      if (cost > kBound) {
        large_schemas_ = true;
        return;
      }
    }
  }
}

RunLayout::~RunLayout() = default;

const agent_proto::ValidationReport& RunLayout::validation() const {
  std::lock_guard lock(mutex_);
  if (!validation_) validation_.emplace(validate::validate_dag(graph_));
  return *validation_;
}

std::expected<std::shared_ptr<const RunPlans>, agent_proto::FrameworkError> RunLayout::plans() const {
  // Worked out under the lock, once: runs of one graph on several threads wait for the first
  // rather than each building its own.
  std::lock_guard lock(mutex_);
  if (plans_) return plans_;
  auto topology = RunTopology::from_graph(graph_);
  if (!topology) return std::unexpected(std::move(topology).error());
  auto made = std::make_shared<RunPlans>();
  made->plans = make_node_plans(graph_, **topology, declared_);
  made->topology = std::move(*topology);
  plans_ = std::move(made);
  return plans_;
}

bool RunLayout::costly_to_prepare() const {
  if (!large_schemas_) return false;
  std::lock_guard lock(mutex_);
  return !validation_ || !plans_;
}

void RunLayout::prepare() const {
  if (!validation().valid) return;
  static_cast<void>(plans());
}

}  // namespace agent_dag::execution
