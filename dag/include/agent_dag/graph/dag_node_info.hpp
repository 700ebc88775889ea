#pragma once

// One node of a workflow graph: one invocation of a worker, with everything the executor needs
// to run it (schemas, effective bindings, condition, retry, time limit, concurrency, model,
// skills, skip policy, scope and validation policies). Graph derivation fills a node from a
// worker declaration and the run's overrides; the submission glue adjusts the worker name,
// scope, skip policy and validation policies before a run. A node is a plain value: copying it
// copies every member, and the executor works on such copies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/binding/binding.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/schema/validation_policy.hpp"
#include "agent_proto/types/retry_policy.hpp"
#include "agent_proto/types/skip_policy.hpp"

namespace agent_dag::graph {

// Input field name to its binding, in ascending byte order of the names.
using BindingMap = std::map<std::string, agent_proto::Binding>;

// The retry policy of a node that no override gives one: one attempt, 1000 ms before a retry,
// multiplier 2.0, no `retry_on` list.
[[nodiscard]] agent_proto::RetryPolicy default_retry_policy();

struct DagNodeInfo {
  // The node's name in the graph: the worker's name, or an instance id for a team run.
  std::string name;
  // The registered worker the node dispatches to.
  std::string worker_name;
  agent_proto::Json input_schema;
  agent_proto::Json output_schema;
  // The worker's bindings as declared.
  BindingMap declared_bindings;
  // The declared bindings with the run's overrides laid over them, field by field; what input
  // assembly and static validation read.
  BindingMap bindings;
  // The worker's condition text, verbatim (checked by derivation, never stored parsed).
  std::optional<std::string> condition;
  agent_proto::RetryPolicy retry = default_retry_policy();
  // Per-attempt time limit in milliseconds; absent when no override gives one.
  std::optional<std::uint64_t> timeout_ms;
  // At least 1 once derivation accepted the node.
  std::uint32_t concurrency = 1;
  std::optional<std::string> model_preference;
  std::vector<std::string> skills_required;
  agent_proto::SkipPolicy skip_policy = agent_proto::SkipPolicy::skip_downstream;
  // Team names from the target team down to the team that lists the worker; absent for a node
  // of a plain worker list.
  std::optional<std::vector<std::string>> scope;
  // Field name to the policy applied to it and the level that set it.
  agent_proto::ValidationPolicyMap validation_policies;
};

}  // namespace agent_dag::graph
