/*
 * Works out each node's NodePlan once per graph, indexed by NodeId so that a plan's index is its
 * node's id. `plan_of` resolves every binding and sorts it into races, streams, the first each(),
 * the on_failure()-only flag and the recovered upstream ids. `compile_checks` then compiles the
 * input, output and per-binding mapping schemas. `add_losers` runs last because it reads the
 * successors' resolved bindings. The plans keep pointers to the graph's node records and binding
 * field names, so the graph must outlive them.
 */
#include "node_plan.hpp"

#include <algorithm>

#include "agent_dag/execution/recovery.hpp"
#include "agent_proto/schema/schema_checks.hpp"

namespace agent_dag::execution {

using agent_proto::BindingExpr;
using agent_proto::Json;
using agent_proto::schema::CompiledSchema;
using agent_proto::schema::DeclaredSchemas;
using agent_proto::schema::Validator;

bool accepts_any_value(const Json& schema) {
  return schema.is_null() || (schema.is_boolean() && schema.get<bool>()) || (schema.is_object() && schema.empty());
}

// `recovers` is sorted and deduplicated by `plan_of`, which binary_search requires.
bool NodePlan::has_recovery_for(NodeId upstream) const {
  return std::binary_search(recovers.begin(), recovers.end(), upstream);
}

std::optional<CompiledSchema> output_check_of(const graph::DagNodeInfo& node, const DeclaredSchemas* declared) {
  // The declared output schema, already compiled, is preferred over compiling the node's own
  // output schema now.
  if (node.validation_policies.empty() && accepts_any_value(node.output_schema)) return std::nullopt;
  if (declared != nullptr) return CompiledSchema(declared->output);
  return Validator::compile(node.output_schema);
}

namespace {

// Computed bindings: the kinds whose value mapping validation checks against the field's schema.
bool is_computed(const BindingExpr& binding) {
  const auto& expr = binding.as_variant();
  return std::holds_alternative<BindingExpr::Collect>(expr) || std::holds_alternative<BindingExpr::CollectCount>(expr)
         || std::holds_alternative<BindingExpr::Merge>(expr) || std::holds_alternative<BindingExpr::Concat>(expr)
         || std::holds_alternative<BindingExpr::Coalesce>(expr) || std::holds_alternative<BindingExpr::Default>(expr)
         || std::holds_alternative<BindingExpr::When>(expr) || std::holds_alternative<BindingExpr::OnFailure>(expr)
         || std::holds_alternative<BindingExpr::OnComplete>(expr);
}

// The compiled schemas of the plan's checks, from the node's declared schemas when given.
void compile_checks(NodePlan& plan, const DeclaredSchemas* declared) {
  const graph::DagNodeInfo& node = *plan.info;
  if (!node.validation_policies.empty() || !accepts_any_value(node.input_schema)) {
    // `policy_schema` takes precedence over the declared schema, so the race() and stream() fields
    // dropped from "required" are never demanded by the input check.
    if (plan.policy_schema) {
      plan.input_check = Validator::compile(*plan.policy_schema);
    } else if (declared != nullptr) {
      plan.input_check = CompiledSchema(declared->input);
    } else {
      plan.input_check = Validator::compile(node.input_schema);
    }
  }
  plan.output_check = output_check_of(node, declared);
  plan.mapping_checks.reserve(plan.bindings.size());
  for (const auto& [field, expr] : plan.bindings) {
    // A slot is added before any skip so that `mapping_checks` stays index-aligned with
    // `bindings`; a binding that is passed over leaves none in its slot.
    std::optional<CompiledSchema>& check = plan.mapping_checks.emplace_back();
    if (plan.excluded.contains(*field) || !expr || !is_computed(*expr)) continue;
    const std::vector<std::string> path{*field};
    // The lookup uses a one-element path, so only top-level fields get a mapping check; a field
    // the schema does not describe keeps none.
    const auto sub_schema = agent_proto::schema::resolve_field_schema(node.input_schema, path);
    if (!sub_schema) continue;
    check = Validator::compile(agent_proto::schema::attach_parent_defs(node.input_schema, *sub_schema));
  }
}

// The input schema with the excluded fields taken out of its top-level "required", or none when
// nothing changes.
std::optional<Json> schema_without_required(const Json& schema, const std::set<std::string>& excluded) {
  if (excluded.empty() || !schema.is_object()) return std::nullopt;
  const auto required = schema.find("required");
  // For example, with required ["a","b"] and excluded {"b"}, the result is a copy with required
  // ["a"]. With excluded {"c"}, nothing changes and the result is none.
  if (required == schema.end() || !required->is_array()) return std::nullopt;
  Json kept = Json::array();
  bool changed = false;
  for (const Json& name : *required) {
    if (name.is_string() && excluded.contains(name.get_ref<const std::string&>())) {
      changed = true;
    } else {
      kept.push_back(name);
    }
  }
  if (!changed) return std::nullopt;
  Json copy = schema;
  copy["required"] = std::move(kept);
  return copy;
}

NodePlan plan_of(const graph::DagNodeInfo& node, const RunTopology& topology) {
  NodePlan plan;
  plan.info = &node;
  // The flag starts true only when there is at least one binding. Any unresolved binding, or any
  // binding that is not on_failure(), clears it.
  bool all_on_failure = !node.bindings.empty();
  std::vector<NodeId> recovers;
  for (const auto& [field, binding] : node.bindings) {
    auto expr = binding.resolve();
    if (!expr) {
      all_on_failure = false;
      // An unresolved binding keeps its parse error but takes no race, stream, each or recovery
      // role.
      plan.bindings.emplace_back(&field, std::move(expr));
      continue;
    }
    if (const auto* on_failure = std::get_if<BindingExpr::OnFailure>(&expr->as_variant())) {
      plan.on_failure_agents.push_back(on_failure->agent);
    } else {
      all_on_failure = false;
    }
    if (const auto* race = std::get_if<BindingExpr::Race>(&expr->as_variant())) {
      plan.races.push_back(NodePlan::Race{field, race->agents});
      plan.excluded.insert(field);
    } else if (const auto* stream = std::get_if<BindingExpr::Stream>(&expr->as_variant())) {
      plan.streams.push_back(NodePlan::Stream{field, stream->agent});
      plan.excluded.insert(field);
    } else if (const auto* each = std::get_if<BindingExpr::Each>(&expr->as_variant()); each && !plan.each) {
      plan.each = NodePlan::Each{field, each->agent, each->field_path};
    }
    for (const std::string& agent : recovery_agents(*expr)) {
      // Recovery targets that are not in the topology are dropped.
      if (const auto id = topology.find(agent)) recovers.push_back(*id);
    }
    plan.bindings.emplace_back(&field, std::move(expr));
  }
  plan.only_on_failure = all_on_failure;
  // These names are kept only for recovery-only nodes; the main loop reads them to skip such a
  // node when none of them failed.
  if (!all_on_failure) plan.on_failure_agents.clear();
  std::sort(recovers.begin(), recovers.end());
  recovers.erase(std::unique(recovers.begin(), recovers.end()), recovers.end());
  plan.recovers = std::move(recovers);
  plan.policy_schema = schema_without_required(node.input_schema, plan.excluded);
  return plan;
}

// The losers of every node: for node N, walking N's successors in order, the other candidates of
// each of their race bindings that stop losers and list N.
void add_losers(std::vector<NodePlan>& plans, const RunTopology& topology) {
  // For example, if successor S has race(A,B,C) with cancel_losers, then A's losers become B and
  // C, and likewise for B and C. A candidate found again through another successor is added once,
  // and unknown names are skipped.
  for (NodeId winner = 0; winner < plans.size(); ++winner) {
    const std::string& name = topology.name(winner);
    std::vector<NodeId>& losers = plans[winner].losers;
    for (NodeId successor : topology.successors(winner)) {
      for (const auto& [field, expr] : plans[successor].bindings) {
        if (!expr) continue;
        const auto* race = std::get_if<BindingExpr::Race>(&expr->as_variant());
        if (race == nullptr || !race->cancel_losers) continue;
        if (std::find(race->agents.begin(), race->agents.end(), name) == race->agents.end()) continue;
        for (const std::string& candidate : race->agents) {
          const auto id = topology.find(candidate);
          if (!id || *id == winner || std::find(losers.begin(), losers.end(), *id) != losers.end()) continue;
          losers.push_back(*id);
        }
      }
    }
  }
}

}  // namespace

std::vector<NodePlan> make_node_plans(const graph::DagGraph& graph, const RunTopology& topology,
                                      const DeclaredSchemaMap& declared) {
  std::vector<NodePlan> plans;
  plans.reserve(topology.size());
  for (NodeId id = 0; id < topology.size(); ++id) {
    const std::string& name = topology.name(id);
    plans.push_back(plan_of(*graph.get_node(name), topology));
    const auto schemas = declared.find(name);
    // A node without declared schemas gets nullptr, so its checks are compiled from its own
    // schemas.
    compile_checks(plans.back(), schemas == declared.end() ? nullptr : &schemas->second);
  }
  add_losers(plans, topology);
  return plans;
}

}  // namespace agent_dag::execution
