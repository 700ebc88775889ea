/*
 * Works out a worker's effective bindings and node config. It starts from the worker's own
 * declaration and then applies each team in its scope, walking from the last scope entry back to
 * the first. Each team's binding overrides replace bindings field by field, and its config
 * overrides replace only the settings they define. Every validation policy is also recorded with
 * its origin, either "worker:" or "team:" plus the name. A scope team missing from the registry
 * ends resolution with RegistryNotFound.
 */
#include "agent_dag/closure/override_ladder.hpp"

#include <utility>

namespace agent_dag::closure {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

namespace {

FrameworkError ladder_team_missing(const std::string& team) {
  agent_proto::Json details = {{"missing_team", team}, {"phase", "override_resolution"}};
  return FrameworkError(FrameworkErrorCode::RegistryNotFound,
                        "Team '" + team + "' disappeared from registry during closure override resolution")
      .with_details(std::move(details));
}

// Unset fields of the team override leave the earlier value in place. Validation policies merge
// per field instead of replacing the whole map, and each field this team sets is re-attributed to
// it.
void apply_config_override(LadderResult& result, const agent_proto::NodeConfigOverride& team_override,
                           const std::string& team) {
  agent_proto::NodeConfigOverride& config = result.config;
  if (team_override.model) config.model = team_override.model;
  if (team_override.concurrency) config.concurrency = team_override.concurrency;
  if (team_override.retry) config.retry = team_override.retry;
  if (team_override.timeout_ms) config.timeout_ms = team_override.timeout_ms;
  if (!team_override.validation_policies) return;
  for (const auto& [field, policy] : *team_override.validation_policies) {
    // Created on first use, so the config gains a policy map only when some team actually supplies
    // a policy.
    if (!config.validation_policies) config.validation_policies.emplace();
    config.validation_policies->insert_or_assign(field, policy);
    result.validation_policies.insert_or_assign(field, agent_proto::ResolvedValidationPolicy{policy, "team:" + team});
  }
}

}  // namespace

std::expected<LadderResult, FrameworkError> apply_override_ladder(const RegistryView& registry,
                                                                  const agent_proto::WorkerDeclaration& worker,
                                                                  const Scope& scope) {
  LadderResult result;
  // The worker's own bindings and policies form the bottom rung, and every later team may
  // overwrite them field by field.
  result.bindings = worker.bindings;
  if (worker.validation_policies) {
    result.config.validation_policies = *worker.validation_policies;
    for (const auto& [field, policy] : *worker.validation_policies) {
      result.validation_policies.emplace(field, agent_proto::ResolvedValidationPolicy{policy, "worker:" + worker.name});
    }
  }
  // From the team that lists the worker out to the target team, which thus has the last word.
  for (auto team_name = scope.rbegin(); team_name != scope.rend(); ++team_name) {
    const auto team = registry.get_team(*team_name);
    // Each scope team is looked up again here, so a team removed after the scope was built stops
    // resolution instead of being skipped.
    if (!team) return std::unexpected(ladder_team_missing(*team_name));
    if (const auto bindings = team->binding_overrides.find(worker.name); bindings != team->binding_overrides.end()) {
      for (const auto& [field, binding] : bindings->second) result.bindings.insert_or_assign(field, binding);
    }
    if (const auto config = team->config_overrides.find(worker.name); config != team->config_overrides.end()) {
      apply_config_override(result, config->second, *team_name);
    }
  }
  return result;
}

}  // namespace agent_dag::closure
