/*
 * Checks whether a registered team's workers still fit together. It computes the team's closure,
 * then reads each node's worker declaration and checks every required input field against that
 * node's binding and the bound source's output schema. When the closure cannot be computed, the
 * team gets a single structural finding built from the closure error's details instead. The
 * Registry methods below wrap this check: one reports a team's health, another finds the teams
 * that name a given set of workers, and a third turns those teams' findings into warnings for an
 * extension handle.
 */
#include "agent_runtime/registry/team_compatibility.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "agent_dag/closure/compute_closure.hpp"
#include "agent_proto/schema/schema_checks.hpp"
#include "agent_proto/schema/type_compatibility.hpp"
#include "agent_proto/text/join.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/registry/registry_errors.hpp"
#include "registry/registry_tables.hpp"

namespace agent_runtime::registry {

using agent_proto::FrameworkError;
using agent_proto::Json;
using agent_proto::TeamIncompatibility;

namespace {

// For example, in_quotes("fetch") gives 'fetch'.
std::string in_quotes(std::string_view name) { return "'" + std::string(name) + "'"; }

// The text under `key` in `details`, when there is one.
std::optional<std::string> detail_text(const Json& details, const char* key) {
  // A non-object, a missing key or a non-string value all give nullopt, so the callers fall
  // through to their next case.
  if (!details.is_object()) return std::nullopt;
  const auto it = details.find(key);
  if (it == details.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The one finding that stands for a team whose closure cannot be computed, chosen from the
// closure error's details.
TeamIncompatibility structural_finding(std::string_view team, const FrameworkError& error) {
  // With no details this becomes a null Json, so every lookup below misses and the generic message
  // finding is returned.
  const Json details = error.details.value_or(Json());
  const std::string team_name(team);
  // The cases are tried in order: a missing worker, then a missing sub-team, then a cycle, then
  // the error's own message. The referrer defaults to the checked team when the details do not
  // name one.
  if (const auto worker = detail_text(details, "missing_worker")) {
    const std::string referrer = detail_text(details, "referenced_by_team").value_or(team_name);
    return {*worker, "Team " + in_quotes(referrer) + " lists member worker " + in_quotes(*worker) + " which is not registered",
            {}, "Re-register " + in_quotes(*worker) + " or remove it from team " + in_quotes(referrer), {}};
  }
  if (const auto sub_team = detail_text(details, "missing_team")) {
    const std::string referrer = detail_text(details, "referenced_by").value_or(team_name);
    return {*sub_team, "Sub-team " + in_quotes(*sub_team) + " referenced by " + in_quotes(referrer) + " is not registered",
            {}, "Re-register " + in_quotes(*sub_team) + " or remove it from " + in_quotes(referrer), {}};
  }
  // When both keys are present, "team_cycle" wins over "cycle".
  const Json* cycle = nullptr;
  if (details.is_object()) {
    if (const auto it = details.find("team_cycle"); it != details.end()) {
      cycle = &*it;
    } else if (const auto other = details.find("cycle"); other != details.end()) {
      cycle = &*other;
    }
  }
  // A cycle value that is not an array falls through to the generic finding. Non-string elements
  // are skipped, so ["a", 3, "b", "a"] reads "a -> b -> a".
  if (cycle != nullptr && cycle->is_array()) {
    std::vector<std::string> names;
    for (const Json& element : *cycle) {
      if (element.is_string()) names.push_back(element.get<std::string>());
    }
    return {team_name, "Dependency cycle detected: " + agent_proto::text::join(names, " -> "), {},
            "Break the cycle or mark the closing edge with loop()", {}};
  }
  return {team_name, error.message, {}, "Resolve the structural issue and re-run the health check", {}};
}

// The text elements of the "required" list of `schema`, in order; empty when there is none.
std::vector<std::string> required_fields(const Json& schema) {
  std::vector<std::string> fields;
  // A worker whose schema has no usable "required" array yields no fields, and so no
  // required-field findings.
  if (!schema.is_object()) return fields;
  const auto it = schema.find("required");
  if (it == schema.end() || !it->is_array()) return fields;
  for (const Json& element : *it) {
    if (element.is_string()) fields.push_back(element.get<std::string>());
  }
  return fields;
}

// The finding, if any, for the required field `field` of the closure node `node`, whose worker
// declaration `worker` was just read. `worker_of_node` maps node names to worker names.
std::optional<TeamIncompatibility> required_field_finding(
    const agent_dag::closure::RegistryView& view, const agent_dag::closure::ClosureNode& node,
    const agent_proto::WorkerDeclaration& worker, const std::string& field,
    const std::unordered_map<std::string, std::string>& worker_of_node) {
  const std::string& worker_name = node.worker_name;
  const auto binding = node.bindings.find(field);
  // A required field with no binding is always reported, whatever the schemas say.
  if (binding == node.bindings.end()) {
    return TeamIncompatibility{worker_name, "New required field " + in_quotes(field) + " added to input schema",
                               {"No binding provides " + in_quotes(field)},
                               "Add a binding for " + in_quotes(field) + " or make the field optional", node.scope};
  }
  // Only plain field references are compared; every other kind of binding is passed over.
  const auto expression = binding->second.resolve();
  // A binding that does not resolve gives no finding here.
  if (!expression) return std::nullopt;
  const auto* reference = std::get_if<agent_proto::BindingExpr::FieldRef>(&*expression);
  if (reference == nullptr) return std::nullopt;
  const std::string& source_node = reference->agent;
  const std::string path = agent_proto::text::join(reference->field_path, ".");
  const std::string bound_from = in_quotes(field) + " is bound from " + in_quotes(source_node + "." + path);
  const auto known = worker_of_node.find(source_node);
  // The reference names a node instance id. It is mapped to that node's worker name through the
  // closure; an id outside the closure is looked up as a worker name as it stands.
  const std::string& source_name = known == worker_of_node.end() ? source_node : known->second;

  const auto source = view.get_worker(source_name);
  if (!source) {
    return TeamIncompatibility{worker_name, "Binding source worker " + in_quotes(source_node) + " is no longer registered",
                               {"Field " + bound_from},
                               "Re-register " + in_quotes(source_node) + " or rewrite the binding", node.scope};
  }
  // The whole field path must still resolve in the source worker's current output schema.
  const auto source_schema = agent_proto::schema::resolve_field_schema(source->output_schema, reference->field_path);
  if (!source_schema) {
    return TeamIncompatibility{
        worker_name, "Source field " + in_quotes(path) + " no longer exists in " + in_quotes(source_node) + " output schema",
        {"Field " + bound_from}, "Update " + in_quotes(source_node) + " to re-expose the field or rebind " + in_quotes(field),
        node.scope};
  }
  const std::vector<std::string> field_segment{field};
  // A required field missing from the worker's own input schema gives no finding rather than a
  // mismatch.
  const auto target_schema = agent_proto::schema::resolve_field_schema(worker.input_schema, field_segment);
  if (!target_schema) return std::nullopt;
  // A returned mismatch supplies the explanation and both type descriptions used in the advice
  // below.
  const auto mismatch = agent_proto::schema::check_type_compatibility(*source_schema, *target_schema);
  if (!mismatch) return std::nullopt;
  return TeamIncompatibility{worker_name, "Type mismatch on " + in_quotes(field) + ": " + mismatch->explanation,
                             {bound_from},
                             "Widen " + in_quotes(field) + " to accept " + mismatch->source_provides + " or update " +
                                 in_quotes(source_node) + " to produce " + mismatch->target_expects,
                             node.scope};
}

}  // namespace

std::vector<TeamIncompatibility> team_incompatibilities(const agent_dag::closure::RegistryView& view,
                                                       std::string_view team) {
  // An unregistered team gives an empty list here; check_team_health is the caller that turns this
  // case into an error.
  if (!view.get_team(team)) return {};
  auto closure = agent_dag::closure::compute_closure(view, agent_dag::closure::ClosureTarget::team(std::string(team)));
  // A closure failure yields exactly one finding, and no per-field checks are made.
  if (!closure) return {structural_finding(team, closure.error())};

  // Bindings name producer nodes by instance id; findings name the worker behind it.
  std::unordered_map<std::string, std::string> worker_of_node;
  // emplace keeps the first worker for a repeated instance id.
  for (const auto& node : closure->nodes) worker_of_node.emplace(node.instance_id, node.worker_name);

  std::vector<TeamIncompatibility> findings;
  for (const auto& node : closure->nodes) {
    // The worker may have left since the closure walk read it.
    const auto worker = view.get_worker(node.worker_name);
    // A deregistered worker gets one finding, and its fields are not checked.
    if (!worker) {
      findings.push_back({node.worker_name, "Worker deregistered between closure walk and health check", {},
                          "Re-register " + in_quotes(node.worker_name), node.scope});
      continue;
    }
    // Each required field adds at most one finding, so findings follow closure node order, then
    // the order of the "required" list.
    for (const std::string& field : required_fields(worker->input_schema)) {
      if (auto finding = required_field_finding(view, node, *worker, field, worker_of_node)) {
        findings.push_back(std::move(*finding));
      }
    }
  }
  return findings;
}

std::vector<TeamIncompatibility> Registry::incompatibilities_for_team(std::string_view team) const {
  // The registry itself serves as the view the closure and all lookups read from.
  return team_incompatibilities(*this, team);
}

std::vector<std::string> Registry::teams_referencing_workers(const std::vector<std::string>& workers) const {
  std::vector<std::string> teams;
  // An empty list returns at once, without walking the team table.
  if (workers.empty()) return teams;
  // A set, so that the walk costs the number of team members, not that times the workers.
  const std::unordered_set<std::string_view> given(workers.begin(), workers.end());
  tables_->teams.for_each([&](const std::string& name, const agent_proto::TeamDeclaration& team) {
    const bool names_one = std::any_of(team.nodes.begin(), team.nodes.end(), [&given](const agent_proto::NodeRef& node) {
      const auto* worker = node.worker();
      // Nodes whose worker() is null never match.
      return worker != nullptr && given.contains(*worker);
    });
    // A team is added at most once per visit, however many of the given workers it names.
    if (names_one) teams.push_back(name);
  });
  return teams;
}

std::vector<SchemaWarning> Registry::schema_warnings_for_handle(std::string_view handle) const {
  // Only the worker names are copied out of the stored extension, inside the table's read.
  const auto workers = tables_->extensions.read(handle, [](const detail::StoredExtension& stored) {
    std::vector<std::string> names;
    for (const auto& worker : stored.entry.capabilities.workers) names.push_back(worker.name);
    return names;
  });
  // An unknown handle, or an extension declaring no workers, yields no warnings.
  if (!workers || workers->empty()) return {};
  std::vector<SchemaWarning> warnings;
  // Each team name is moved into its warning, which is safe because the returned vector is a
  // temporary owned by this loop.
  for (std::string& team : teams_referencing_workers(*workers)) {
    auto incompatibilities = incompatibilities_for_team(team);
    // Teams with no findings add no warning.
    if (!incompatibilities.empty()) warnings.push_back(SchemaWarning{std::move(team), std::move(incompatibilities)});
  }
  return warnings;
}

std::expected<agent_proto::TeamHealthReport, FrameworkError> Registry::check_team_health(std::string_view team) const {
  // Unlike incompatibilities_for_team, an unregistered team is reported here as an error rather
  // than as an empty report.
  if (!get_team(team)) return std::unexpected(team_not_registered(team));
  return agent_proto::TeamHealthReport::of(std::string(team), incompatibilities_for_team(team));
}

}  // namespace agent_runtime::registry
