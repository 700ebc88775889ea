/*
 * Turns a list of worker declarations into a DagGraph. derive_dag_with drops repeated worker names
 * and then makes two passes. The first pass adds one node per worker, with its bindings merged
 * with run overrides, its settings taken from a node override or the declaration, and its
 * condition checked. The second pass resolves each worker's merged bindings, adds one edge from
 * each producer they name, and records fan-out and fan-in settings on the graph. The edge pass
 * starts only after every node is added, and the first error from either pass ends the derivation.
 */
#include "agent_dag/derive/derive_dag.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_dag/condition/parser.hpp"
#include "agent_dag/derive/merge_bindings.hpp"
#include "agent_dag/graph/cycle_search.hpp"
#include "agent_proto/binding/display.hpp"

namespace agent_dag::derive {

using agent_proto::BindingExpr;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::WorkerDeclaration;
using graph::DagGraph;
using graph::FieldFlow;

namespace {

// Null means the run has no binding overrides for this worker; merge_bindings treats null as
// nothing to merge.
const graph::BindingMap* overrides_for(const BindingOverrides& overrides, const std::string& worker) {
  const auto found = overrides.find(worker);
  return found == overrides.end() ? nullptr : &found->second;
}

FrameworkError concurrency_error(const std::string& worker) {
  // Only reached when the effective concurrency is 0, so the details always record 0.
  Json details = {{"field", "concurrency"}, {"value", 0}, {"worker", worker}};
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage,
                        "Worker '" + worker + "': concurrency must be >= 1")
      .with_details(std::move(details));
}

FrameworkError condition_error(const std::string& worker, const std::string& expression, const std::string& reason) {
  Json details = {{"worker", worker}, {"field", "conditions"}, {"expression", expression}, {"reason", reason}};
  return FrameworkError(FrameworkErrorCode::BindingParseError, "Worker '" + worker + "' conditions: " + reason)
      .with_details(std::move(details));
}

// The cause's text follows the worker and field names, so the resolver's own message is kept.
FrameworkError binding_error(const std::string& worker, const std::string& field, const FrameworkError& cause) {
  return FrameworkError(FrameworkErrorCode::BindingParseError,
                        "Worker '" + worker + "' field '" + field + "': " + cause.text());
}

FrameworkError graph_error(std::string text) {
  return FrameworkError(FrameworkErrorCode::DagValidationFailed, std::move(text));
}

// The path a flow reads: that of a field reference, each() or collect(); empty for every other
// kind, also for kinds that hold field references inside them.
std::vector<std::string> flow_path_of(const BindingExpr& expr) {
  if (const auto* ref = std::get_if<BindingExpr::FieldRef>(&expr)) return ref->field_path;
  if (const auto* each = std::get_if<BindingExpr::Each>(&expr)) return each->field_path;
  if (const auto* collect = std::get_if<BindingExpr::Collect>(&expr)) return collect->field_path;
  return {};
}

// Bindings of these kinds read loop state; they are recorded for the edge flags but produce no
// edge.
bool is_loop_kind(const BindingExpr& expr) {
  return std::holds_alternative<BindingExpr::Loop>(expr) || std::holds_alternative<BindingExpr::LoopIndex>(expr) ||
         std::holds_alternative<BindingExpr::LoopPrevious>(expr);
}

// Builds and adds the node of one worker: its effective settings, checked.
std::expected<void, FrameworkError> add_worker_node(DagGraph& graph, const WorkerDeclaration& worker,
                                                    const BindingOverrides& binding_overrides,
                                                    const NodeOverrides& node_overrides) {
  graph::DagNodeInfo node;
  node.bindings = merge_bindings(worker.bindings, overrides_for(binding_overrides, worker.name));
  const auto found = node_overrides.find(worker.name);
  const agent_proto::NodeConfigOverride* override_of =
      found == node_overrides.end() ? nullptr : &found->second;

  if (override_of != nullptr && override_of->retry) node.retry = *override_of->retry;
  // timeout_ms is copied from any override for the worker as it stands; without an override the
  // node keeps its default.
  if (override_of != nullptr) node.timeout_ms = override_of->timeout_ms;
  node.concurrency = override_of != nullptr && override_of->concurrency ? *override_of->concurrency
                                                                         : worker.concurrency;
  // The override wins when it sets concurrency. An override of 0 is refused even if the worker
  // declares 4, and a declared 0 is refused when no override sets one.
  if (node.concurrency == 0) return std::unexpected(concurrency_error(worker.name));
  if (worker.conditions) {
    // condition::parse runs the balance scan first. The expression is stored as written only after
    // it passes.
    auto checked = condition::parse(worker.conditions->expression);
    if (!checked) return std::unexpected(condition_error(worker.name, worker.conditions->expression, checked.error().message));
    node.condition = worker.conditions->expression;
  }
  node.model_preference = override_of != nullptr && override_of->model ? override_of->model : worker.model_preference;

  // The two sources of policies are never mixed: a run override that lists any policy replaces
  // all of the worker's.
  if (override_of != nullptr && override_of->validation_policies && !override_of->validation_policies->empty()) {
    for (const auto& [field, policy] : *override_of->validation_policies) {
      // An override with an empty policy map falls through to the worker's policies. Entries are
      // labelled "default" when they come from the override and "worker:<name>" when they come
      // from the declaration.
      node.validation_policies.emplace(field, agent_proto::ResolvedValidationPolicy{policy, "default"});
    }
  } else if (worker.validation_policies) {
    for (const auto& [field, policy] : *worker.validation_policies) {
      node.validation_policies.emplace(field, agent_proto::ResolvedValidationPolicy{policy, "worker:" + worker.name});
    }
  }

  node.name = worker.name;
  // Both names come from the declaration.
  node.worker_name = worker.name;
  node.input_schema = worker.input_schema;
  node.output_schema = worker.output_schema;
  node.skills_required = worker.skills_required;
  node.declared_bindings = worker.bindings;
  auto added = graph.add_node(std::move(node));
  // The graph's refusal text is turned into a DagValidationFailed error.
  if (!added) return std::unexpected(graph_error(std::move(added).error()));
  return {};
}

// What one consumer field's binding is, for the edge flags.
struct FieldKind {
  // A field bound by each() or collect(), found by its name when the edge flags are set.
  std::string field;
  bool is_each = false;
  bool is_collect = false;
};

// Adds the edges into one consumer, one per producer that its bindings name, and records its
// fan-out and fan-in settings.
std::expected<void, FrameworkError> add_consumer_edges(DagGraph& graph, const WorkerDeclaration& worker,
                                                       const BindingOverrides& binding_overrides,
                                                       const std::unordered_set<std::string>& known) {
  // The same merge as in add_worker_node, so the edges follow the bindings the node was given.
  const graph::BindingMap bindings = merge_bindings(worker.bindings, overrides_for(binding_overrides, worker.name));
  // Producers in the order the bindings first name them, each with its flows.
  std::vector<std::pair<std::string, std::vector<FieldFlow>>> producers;
  std::vector<FieldKind> kinds;
  for (const auto& [field, binding] : bindings) {
    auto resolved = binding.resolve();
    if (!resolved) return std::unexpected(binding_error(worker.name, field, resolved.error()));
    const BindingExpr& expr = *resolved;
    FieldKind kind{field, false, false};
    if (const auto* each = std::get_if<BindingExpr::Each>(&expr)) {
      kind.is_each = true;
      // This is called once for each each() binding as it is met, in every worker.
      graph.set_fan_out_config(graph::FanOutConfig{each->agent, each->field_path, worker.name, field});
    }
    if (const auto* collect = std::get_if<BindingExpr::Collect>(&expr)) {
      kind.is_collect = true;
      graph.set_fan_in_config(graph::FanInConfig{collect->agent, worker.name, field, collect->where_condition});
    }
    // collect_count marks the edge as fan-in but records no fan-in config.
    if (std::holds_alternative<BindingExpr::CollectCount>(expr)) kind.is_collect = true;
    kinds.push_back(kind);
    if (is_loop_kind(expr)) continue;
    for (std::string& agent : expr.source_agents()) {
      // Agents that are not listed workers are passed over here, so such a binding yields no edge
      // and no error.
      if (!known.contains(agent)) continue;
      FieldFlow flow{field, agent, flow_path_of(expr), agent_proto::binding::display(expr)};
      // A linear search keeps producers in first-named order, with all flows from one producer on
      // one edge.
      auto slot = std::find_if(producers.begin(), producers.end(), [&](const auto& entry) { return entry.first == agent; });
      if (slot == producers.end()) {
        producers.emplace_back(std::move(agent), std::vector<FieldFlow>{});
        slot = std::prev(producers.end());
      }
      slot->second.push_back(std::move(flow));
    }
  }
  for (auto& [producer, flows] : producers) {
    graph::DagEdgeInfo edge;
    for (const FieldFlow& flow : flows) {
      for (const FieldKind& kind : kinds) {
        if (kind.field != flow.target_field) continue;
        // For x bound to each(a.list) and y bound to a.z, one edge from a carries both flows and
        // is fan-out because of x.
        edge.is_fan_out = edge.is_fan_out || kind.is_each;
        edge.is_fan_in = edge.is_fan_in || kind.is_collect;
      }
    }
    edge.fields = std::move(flows);
    auto added = graph.add_edge(producer, worker.name, std::move(edge));
    if (!added) return std::unexpected(graph_error(std::move(added).error()));
  }
  return {};
}

FrameworkError cycle_error(const DagGraph& graph) {
  for (const auto& component : graph::strongly_connected_components(graph)) {
    // Components of one node are passed over; only a component of two or more names a cycle.
    if (component.size() < 2) continue;
    std::vector<std::string> names;
    names.reserve(component.size());
    for (graph::NodeIndex index : component) names.push_back(graph.nodes()[index].info.name);
    return FrameworkError::cycle_detected(std::move(names));
  }
  // Only self-loops close a cycle: no component of two nodes or more names one.
  return FrameworkError::cycle_detected({});
}

}  // namespace

std::expected<DagGraph, FrameworkError> derive_dag_with(std::span<const WorkerDeclaration> workers,
                                                       const BindingOverrides& binding_overrides,
                                                       std::span<const agent_proto::LoopConfig> loop_configs,
                                                       const NodeOverrides& node_overrides) {
  DagGraph graph;
  // The known names; a name listed again is passed over, so it never yields a second node.
  std::unordered_set<std::string> known;
  std::vector<const WorkerDeclaration*> listed;
  listed.reserve(workers.size());
  for (const WorkerDeclaration& worker : workers) {
    // The first declaration of a name wins; later ones are neither nodes nor edge sources.
    if (known.insert(worker.name).second) listed.push_back(&worker);
  }

  for (const WorkerDeclaration* worker : listed) {
    auto added = add_worker_node(graph, *worker, binding_overrides, node_overrides);
    if (!added) return std::unexpected(std::move(added).error());
  }
  for (const WorkerDeclaration* worker : listed) {
    auto added = add_consumer_edges(graph, *worker, binding_overrides, known);
    if (!added) return std::unexpected(std::move(added).error());
  }
  // Loop settings are stored before the cycle test runs on the finished graph.
  graph.set_loops(std::vector<agent_proto::LoopConfig>(loop_configs.begin(), loop_configs.end()));
  if (graph::is_cyclic(graph)) return std::unexpected(cycle_error(graph));
  return graph;
}

}  // namespace agent_dag::derive
