#pragma once

// The team override ladder: what the teams of a scope impose on one worker instance. Starting
// from the worker's own bindings and validation policies, the teams are applied from the one that
// lists the worker up to the target team, each replacing, per binding field, per policy field and
// per setting, what the ones below it set; the target team has the last word.

#include <expected>

#include "agent_dag/closure/registry_view.hpp"
#include "agent_dag/closure/scope.hpp"
#include "agent_dag/graph/dag_node_info.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/schema/validation_policy.hpp"
#include "agent_proto/types/node_config_override.hpp"

namespace agent_dag::closure {

struct LadderResult {
  // `model`, `concurrency`, `retry` and `timeout_ms` as the teams set them (absent when none
  // does, whatever the worker declares); `validation_policies` from the worker's, with the
  // teams' laid over them.
  agent_proto::NodeConfigOverride config;
  // The worker's bindings with the teams' binding overrides laid over them.
  graph::BindingMap bindings;
  // Field to policy with its layer: "worker:{worker}" or "team:{team}".
  agent_proto::ValidationPolicyMap validation_policies;
};

// The ladder result of `worker` at `scope` (team names, outermost first), reading each team of
// the scope afresh through `registry`. Error: REGISTRY_NOT_FOUND "Team '{T}' disappeared from
// registry during closure override resolution", details {"missing_team": T, "phase":
// "override_resolution"}, for the first team (innermost first) the registry no longer has.
// Borrows its arguments for the call; runs on the caller's thread.
[[nodiscard]] std::expected<LadderResult, agent_proto::FrameworkError> apply_override_ladder(
    const RegistryView& registry, const agent_proto::WorkerDeclaration& worker, const Scope& scope);

}  // namespace agent_dag::closure
