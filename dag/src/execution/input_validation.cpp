/*
 * Builds a node's input from its bindings and a results snapshot, then checks it in order. Stream
 * fields get a reference object, computed bindings are checked against their field's schema, and
 * input policies are enforced on a copy whose outcome is merged back. The first failing step's
 * error is returned, and the run is left unchanged. has_large_sources decides, from the workflow
 * input and the predecessor outputs, whether assembly is worth handing to another thread.
 */
#include "input_validation.hpp"

#include <cstddef>
#include <vector>

#include "agent_dag/execution/input_shape.hpp"
#include "agent_dag/transform/input_assembly.hpp"
#include "agent_proto/binding/display.hpp"
#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/schema/policy_enforcement.hpp"
#include "agent_proto/schema/schema_checks.hpp"

namespace agent_dag::execution {

using agent_proto::FrameworkError;
using agent_proto::Json;

namespace {

Json stream_reference(const std::string& run_id, const std::string& agent) {
  Json reference = Json::object();
  // The reference joins the run id and the source agent with "::"; e.g. run "r1" and agent
  // "writer" give "r1::writer".
  reference["__stream_source"] = run_id + "::" + agent;
  return reference;
}

std::expected<void, FrameworkError> validate_mappings(const Run& run, NodeId node, const Json& input) {
  const NodePlan& plan = run.plans[node];
  // Mapping checks apply to object inputs only; any other input passes unchecked.
  if (!input.is_object()) return {};
  for (std::size_t i = 0; i < plan.bindings.size(); ++i) {
    // Present only for a computed binding of a field that is not excluded and that the schema
    // describes.
    const auto& check = plan.mapping_checks[i];
    if (!check) continue;
    const auto& [field, expr] = plan.bindings[i];
    const auto value = input.find(*field);
    // A field the assembly left out has nothing to check.
    if (value == input.end()) continue;
    auto violations = agent_proto::schema::validate_value(*value, *check);
    // A failure of the check itself, as opposed to violations found, is passed on unchanged.
    if (!violations) return std::unexpected(std::move(violations).error());
    if (violations->empty()) continue;
    const auto sources = expr->source_agents();
    // The error names the binding's first source agent, or "<unknown>" when the expression has
    // none.
    const std::string source = sources.empty() ? std::string("<unknown>") : sources.front();
    return std::unexpected(FrameworkError::mapping_validation_failed(source, run.name(node), *field,
                                                                     agent_proto::binding::display(*expr),
                                                                     std::move(*violations)));
  }
  return {};
}

std::expected<void, FrameworkError> apply_input_policies(const Run& run, NodeId node, Json& input) {
  const NodePlan& plan = run.plans[node];
  // None when the node has no policies and a schema that accepts any value.
  if (!plan.input_check) return {};
  // Policies run on a copy without the excluded fields, so those values are neither checked nor
  // rewritten; the merge at the end writes the result back.
  Json shape = input;
  if (shape.is_object()) {
    for (const std::string& field : plan.excluded) shape.erase(field);
  }
  agent_proto::ValidationPolicyMap policies;
  for (const auto& [field, policy] : plan.info->validation_policies) {
    if (!plan.excluded.contains(field)) policies.emplace(field, policy);
  }
  const Json& schema = plan.policy_schema ? *plan.policy_schema : plan.info->input_schema;
  auto enforced = agent_proto::schema::enforce_validation_policies(shape, schema, policies, *plan.input_check);
  if (!enforced) {
    std::vector<agent_proto::PolicyEnforcementFailure> remaining;
    for (auto& failure : enforced.error()) {
      // Failures on excluded fields are discarded; when none remain, the input passes with the
      // shape as the enforcement left it.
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
  // The node results are shared by structure: this copy is the snapshot, taken in O(1).
  const transform::NodeResults snapshot = run.results;
  return assemble_from(run, node, snapshot, element, loop);
}

std::expected<Json, FrameworkError> assemble_from(const Run& run, NodeId node, const transform::NodeResults& snapshot,
                                                  std::optional<ElementContext> element,
                                                  const transform::LoopState* loop) {
  const NodePlan& plan = run.plans[node];
  const bool lenient = plan.info->skip_policy == agent_proto::SkipPolicy::skip_optional;
  auto input = transform::assemble_resolved_input(
      plan.info->bindings, plan.bindings, snapshot, *run.input, element ? element->element : nullptr,
      element ? std::optional<std::uint64_t>(element->index) : std::nullopt,
      element ? std::optional<std::uint64_t>(element->count) : std::nullopt, loop, lenient);
  if (!input) return std::unexpected(std::move(input).error());
  // Stream fields get their reference after assembly, overwriting any assembled value; a
  // non-object input gets none.
  if (!plan.streams.empty() && input->is_object()) {
    for (const auto& stream : plan.streams) (*input)[stream.field] = stream_reference(run.run_id, stream.agent);
  }
  // Mapping checks see the assembled values before the policies' changes are merged in.
  if (auto mapped = validate_mappings(run, node, *input); !mapped) return std::unexpected(std::move(mapped).error());
  if (auto policed = apply_input_policies(run, node, *input); !policed) {
    return std::unexpected(std::move(policed).error());
  }
  return input;
}

bool has_large_sources(const Run& run, NodeId node, const transform::NodeResults& results) {
  using agent_proto::codec::is_large_value;
  // A large workflow input alone decides. After that, only direct predecessors whose output is
  // present in results are looked at.
  if (is_large_value(*run.input)) return true;
  for (const NodeId predecessor : run.topology->predecessors(node)) {
    const Json* output = results.find(run.name(predecessor));
    if (output != nullptr && is_large_value(*output)) return true;
  }
  return false;
}

}  // namespace agent_dag::execution
