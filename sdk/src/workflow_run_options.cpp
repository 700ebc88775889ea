/*
 * Writes the workflow options that are set into a request's JSON params, leaving out every unset
 * or empty one.
 */
#include "agent_sdk/client/workflow_run_options.hpp"

#include "agent_proto/encoding/codec.hpp"

namespace agent_sdk::client {

namespace {

void put_present_text(agent_proto::Json& params, const char* key, const std::optional<std::string>& value) {
  // An empty text counts as unset; a nonempty value overwrites any key already present.
  if (value && !value->empty()) params[key] = *value;
}

}  // namespace

void WorkflowRunOptions::apply_to_params(agent_proto::Json& params) const {
  // Non-object params get nothing, since no keys can be added to them.
  if (!params.is_object()) return;
  put_present_text(params, "orchestrator", orchestrator);
  put_present_text(params, "dag_id", dag_id);

  using agent_proto::encoding::to_json;
  agent_proto::Json options = agent_proto::Json::object();
  if (!binding_overrides.empty()) options["binding_overrides"] = to_json(binding_overrides);
  if (!node_overrides.empty()) options["node_overrides"] = to_json(node_overrides);
  if (!loop_configs.empty()) options["loop_configs"] = to_json(loop_configs);
  if (!skip_policies.empty()) options["skip_policies"] = to_json(skip_policies);
  if (dag_timeout_ms) options["dag_timeout_ms"] = *dag_timeout_ms;
  if (max_parallel) options["max_parallel"] = *max_parallel;
  // The options member is added only when at least one option was written.
  if (!options.empty()) params["options"] = std::move(options);
}

}  // namespace agent_sdk::client
