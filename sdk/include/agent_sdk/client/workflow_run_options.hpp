#pragma once

// `WorkflowRunOptions`: the optional settings of one workflow run that a client submits
// ("workflow.run" or "workflow.run_stream"): an orchestrator, a run id, and the run's "options"
// (binding overrides, node overrides, loops, skip policies, a time limit, a parallelism limit).
// Every member is empty by default, and the default value adds nothing to a request. Values are
// written with the records' own JSON writers; nothing here checks them: the runtime reads and
// judges them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/binding/binding.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/loop_config.hpp"
#include "agent_proto/types/node_config_override.hpp"
#include "agent_proto/types/skip_policy.hpp"

namespace agent_sdk::client {

struct WorkflowRunOptions {
  // Top-level "orchestrator" and "dag_id"; each written only when present and not empty.
  std::optional<std::string> orchestrator;
  std::optional<std::string> dag_id;
  // "options"."binding_overrides": node name to (input field name to binding).
  std::map<std::string, agent_proto::BindingMap> binding_overrides;
  // "options"."node_overrides": node name to its override.
  std::map<std::string, agent_proto::NodeConfigOverride> node_overrides;
  // "options"."loop_configs", a JSON array.
  std::vector<agent_proto::LoopConfig> loop_configs;
  // "options"."skip_policies": node name to its policy.
  std::map<std::string, agent_proto::SkipPolicy> skip_policies;
  // "options"."dag_timeout_ms" and "options"."max_parallel", numbers, written when present.
  std::optional<std::uint64_t> dag_timeout_ms;
  std::optional<std::uint32_t> max_parallel;

  // apply_to_params()
  //
  // Adds the options to the request parameters `params`, changed in place: "orchestrator" and
  // "dag_id" at the top level, and an "options" object holding each map or list that is not
  // empty and each number that is present; "options" is set only when it holds a member (it
  // then replaces any "options" already there). Parameters that are not a JSON object are left
  // unchanged. Cannot fail; pure apart from `params`.
  void apply_to_params(agent_proto::Json& params) const;
};

}  // namespace agent_sdk::client
