#pragma once

// The records of a team closure: the submission target (a worker or a team, by name), and the
// flat list of worker instances that a run of it needs, each with its instance id (the node name
// in the run's graph), its scope, its bindings rewritten to instance ids, and the configuration
// and validation policies that the teams of its scope impose. Computed by `compute_closure`;
// read by the submission glue, the team visualisation and the registry's team health check.

#include <cstdint>
#include <string>
#include <vector>

#include "agent_dag/closure/scope.hpp"
#include "agent_dag/graph/dag_node_info.hpp"
#include "agent_proto/schema/validation_policy.hpp"
#include "agent_proto/types/node_config_override.hpp"

namespace agent_dag::closure {

struct ClosureTarget {
  enum class Kind : std::uint8_t { worker, team };

  Kind kind = Kind::worker;
  std::string name;

  static ClosureTarget worker(std::string name) { return ClosureTarget{Kind::worker, std::move(name)}; }
  static ClosureTarget team(std::string name) { return ClosureTarget{Kind::team, std::move(name)}; }
};

struct ClosureNode {
  // The overrides the teams of the scope set for this worker.
  agent_proto::NodeConfigOverride config;
  // The registered worker's name.
  std::string worker_name;
  // The worker's name when the closure holds one instance of it, else "{worker}@{scope joined
  // with "/"}".
  std::string instance_id;
  Scope scope;
  // The worker's bindings after the teams' overrides, every one structured and naming producer
  // instance ids.
  graph::BindingMap bindings;
  // Field to policy, with the layer ("worker:{}" or "team:{}") that set it.
  agent_proto::ValidationPolicyMap validation_policies;
};

struct Closure {
  std::string target;
  // The instances in walk order: every instance after the producers it depends on.
  std::vector<ClosureNode> nodes;
  bool target_is_team = false;
};

}  // namespace agent_dag::closure
