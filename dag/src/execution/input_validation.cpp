#include "input_validation.hpp"

#include <variant>
#include <vector>

#include "agent_dag/execution/input_shape.hpp"
#include "agent_dag/transform/input_assembly.hpp"
#include "agent_proto/binding/display.hpp"
#include "agent_proto/schema/policy_enforcement.hpp"
#include "agent_proto/schema/schema_checks.hpp"

namespace agent_dag::execution {

using agent_proto::BindingExpr;
using agent_proto::FrameworkError;
using agent_proto::Json;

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

Json stream_reference(const std::string& run_id, const std::string& agent) {
  Json reference = Json::object();
  reference["__stream_source"] = run_id + "::" + agent;
  return reference;
}

std::expected<void, FrameworkError> validate_mappings(Run& run, NodeId node, const Json& input) {
  const NodePlan& plan = run.plans[node];
  const Json& schema = plan.info->input_schema;
  for (const auto& [field, expr] : plan.bindings) {
    if (plan.excluded.contains(*field) || !expr || !is_computed(*expr)) continue;
    if (!input.is_object()) continue;
    const auto value = input.find(*field);
    if (value == input.end()) continue;
    const std::vector<std::string> path{*field};
    const auto sub_schema = agent_proto::schema::resolve_field_schema(schema, path);
    if (!sub_schema) continue;
    const Json standalone = agent_proto::schema::attach_parent_defs(schema, *sub_schema);
    auto violations = agent_proto::schema::validate_value(*value, standalone, run.validators);
    if (!violations) return std::unexpected(std::move(violations).error());
    if (violations->empty()) continue;
    const auto sources = expr->source_agents();
    const std::string source = sources.empty() ? std::string("<unknown>") : sources.front();
    return std::unexpected(FrameworkError::mapping_validation_failed(source, run.name(node), *field,
                                                                     agent_proto::binding::display(*expr),
                                                                     std::move(*violations)));
  }
  return {};
}

std::expected<void, FrameworkError> apply_input_policies(Run& run, NodeId node, Json& input) {
  const NodePlan& plan = run.plans[node];
  if (plan.info->validation_policies.empty() && accepts_any_value(plan.info->input_schema)) return {};
  Json shape = input;
  if (shape.is_object()) {
    for (const std::string& field : plan.excluded) shape.erase(field);
  }
  agent_proto::ValidationPolicyMap policies;
  for (const auto& [field, policy] : plan.info->validation_policies) {
    if (!plan.excluded.contains(field)) policies.emplace(field, policy);
  }
  const Json& schema = plan.policy_schema ? *plan.policy_schema : plan.info->input_schema;
  auto enforced = agent_proto::schema::enforce_validation_policies(shape, schema, policies, run.validators);
  if (!enforced) {
    std::vector<agent_proto::PolicyEnforcementFailure> remaining;
    for (auto& failure : enforced.error()) {
      if (!plan.excluded.contains(failure.field)) remaining.push_back(std::move(failure));
    }
    if (!remaining.empty()) {
      return std::unexpected(FrameworkError::policy_validation_failed(run.name(node), "input", std::move(remaining)));
    }
  }
  merge_shape_into_real(input, shape, plan.excluded);
  return {};
}

}  // namespace

std::expected<Json, FrameworkError> assemble_and_validate(Run& run, NodeId node, std::optional<ElementContext> element,
                                                          const transform::LoopState* loop) {
  const NodePlan& plan = run.plans[node];
  // The node results are shared by structure: this copy is the snapshot, taken in O(1).
  const transform::NodeResults snapshot = run.results;
  const bool lenient = plan.info->skip_policy == agent_proto::SkipPolicy::skip_optional;
  auto input = transform::assemble_resolved_input(
      plan.info->bindings, plan.bindings, snapshot, *run.input, element ? element->element : nullptr,
      element ? std::optional<std::uint64_t>(element->index) : std::nullopt,
      element ? std::optional<std::uint64_t>(element->count) : std::nullopt, loop, lenient);
  if (!input) return std::unexpected(std::move(input).error());
  if (!plan.streams.empty() && input->is_object()) {
    for (const auto& stream : plan.streams) (*input)[stream.field] = stream_reference(run.run_id, stream.agent);
  }
  if (auto mapped = validate_mappings(run, node, *input); !mapped) return std::unexpected(std::move(mapped).error());
  if (auto policed = apply_input_policies(run, node, *input); !policed) {
    return std::unexpected(std::move(policed).error());
  }
  return input;
}

}  // namespace agent_dag::execution
