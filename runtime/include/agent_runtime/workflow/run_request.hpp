#pragma once

// What a workflow run request names and how its parameters are read: the submission source (a
// list of workers or one target worker or team), the orchestrator the request asks to plan the
// run, and the run options. "workflow.run" reads its parameters with these readers, and so do
// the other entries into a run (streamed runs, resumes, an orchestrator's plan) with their own
// label. Readers treat a JSON null like an absent key and do not look at the registry.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_dag/graph/dag_node_info.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/loop_config.hpp"
#include "agent_proto/types/node_config_override.hpp"
#include "agent_proto/types/skip_policy.hpp"
#include "agent_runtime/permissions/argument_scan.hpp"

namespace agent_runtime::workflow {

// The worker-list form: the graph is derived directly from these workers, in this order.
struct WorkerList {
  std::vector<std::string> workers;
  friend bool operator==(const WorkerList&, const WorkerList&) = default;
};

// The target form: one name of a registered worker or team, closed over nested teams.
struct Target {
  std::string name;
  friend bool operator==(const Target&, const Target&) = default;
};

// What a run request asks to run: exactly one of the two forms.
using SubmissionSource = std::variant<WorkerList, Target>;

// The per-run adjustments of a run request's "options" object; everything empty or absent by
// default.
struct DagRunOptions {
  // Node name to (input field to binding), replacing the node's bindings field by field.
  std::map<std::string, agent_dag::graph::BindingMap> binding_overrides;
  std::map<std::string, agent_proto::NodeConfigOverride> node_overrides;
  std::vector<agent_proto::LoopConfig> loop_configs;
  std::map<std::string, agent_proto::SkipPolicy> skip_policies;
  std::optional<std::uint64_t> dag_timeout_ms;
  std::optional<std::uint32_t> max_parallel;
  // Members of the run's input that the permission check of its worker calls does not read,
  // wherever they reach a node's input (a webhook delivery's request line and headers); none for
  // runs of requests. Never read from a request's "options".
  std::shared_ptr<const permissions::UncheckedMembers> unchecked_input;
  // The span the run's span opens under (`DagExecutor::parent_span`): that of the request,
  // schedule fire or webhook delivery that starts the run. Never read from a request's "options".
  agent_log::SpanContext parent_span;
};

// The orchestrator a request names to plan its run; none when no name was given.
using OrchestratorName = std::optional<std::string>;

// The source of the request parameters `params`; `label` (the method's name, or "submit_dag")
// begins every message. Errors, all PROTO_MALFORMED_MESSAGE, no details:
// - "workers" and "target" both given: "{label} accepts either 'workers' OR 'target', not both.
//   Pick the ad-hoc legacy path (workers) or the permissive closure-based path (target).";
// - neither: "{label} requires either a 'workers' array of registered worker names or a 'target'
//   name that the runtime resolves as a worker or team.";
// - "target" not a non-empty string: "{label} 'target' must be a non-empty string";
// - "workers" not an array: "{label} 'workers' must be an array of strings";
// - "workers" holding no string: "{label} 'workers' array must not be empty".
// Elements of "workers" that are not strings are skipped; empty strings stay. Pure.
[[nodiscard]] std::expected<SubmissionSource, agent_proto::FrameworkError> parse_submission_source(
    const agent_proto::Json& params, std::string_view label);

// The orchestrator named by "orchestrator": none when absent, null or ""; the name for any other
// string. Error: PROTO_MALFORMED_MESSAGE "{label} 'orchestrator' must be a string (the name of a
// registered orchestrator) or omitted" for any other JSON type. Pure.
[[nodiscard]] std::expected<OrchestratorName, agent_proto::FrameworkError> parse_orchestrator_selection(
    const agent_proto::Json& params, std::string_view label);

// The options of "options": the defaults when it is absent, null or not an object. The keys
// "binding_overrides", "node_overrides", "loop_configs" and "skip_policies" are read in that
// order by their records' readers; the first that fails ends the read with
// PROTO_MALFORMED_MESSAGE "options.{key}: {the reader's message}". "dag_timeout_ms" is taken only
// as a JSON integer in 0..2^64-1; "max_parallel" likewise, keeping its low 32 bits; any other
// value of either is ignored. Pure.
[[nodiscard]] std::expected<DagRunOptions, agent_proto::FrameworkError> parse_dag_run_options(
    const agent_proto::Json& params);

}  // namespace agent_runtime::workflow
