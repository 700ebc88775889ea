#pragma once

// The records of workflow submission and status. `DagSubmitMsg` (kind "dag_submit") gives a
// workflow as a list of nodes (`DagNode`, each running a worker or a team: `DagNodeType`) with
// per-node binding overrides, loops, a time limit, a parallelism limit and a budget limit.
// `DagStatusMsg` (kind "dag_status") gives the state of one run: its status, one
// `DagNodeStatus` per node and the run's total usage. The protocol carries both kinds; the
// runtime sends neither and does not act on them. Also here: writing a run status as one field
// of a JSON object, as the run result's JSON form does.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/binding/binding.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/message_kind.hpp"
#include "agent_proto/types/budget_limit.hpp"
#include "agent_proto/types/condition.hpp"
#include "agent_proto/types/instance_status.hpp"
#include "agent_proto/types/loop_config.hpp"
#include "agent_proto/types/retry_policy.hpp"
#include "agent_proto/types/run_status.hpp"
#include "agent_proto/types/usage_stats.hpp"

namespace agent_proto {

// What a submitted node runs: one worker, or a team. Written as "worker" or "team"; reading
// compares byte for byte and also takes the object with the text as its one key and null.
enum class DagNodeType : std::uint8_t { worker, team };

template <>
struct encoding::EnumTexts<DagNodeType> {
  static constexpr std::array<std::string_view, 2> texts{"worker", "team"};
};

// One node of a submitted workflow. "id", "type" and "name" are required (reported missing in
// that order); "binding_overrides" is empty when missing (a null is of the wrong kind) and left
// out when empty; "conditions", "retry" and "timeout_ms" are absent when missing or null and
// left out when absent. Also read from the array of its values in declaration order. No
// equality: bindings have none.
struct DagNode {
  // The node's id within the workflow.
  std::string id;
  DagNodeType type = DagNodeType::worker;
  // The name of the worker or team the node runs.
  std::string name;
  BindingMap binding_overrides;
  // One condition object, whatever the plural key says.
  std::optional<Condition> conditions;
  std::optional<RetryPolicy> retry;
  // The node's time limit in milliseconds.
  std::optional<std::uint64_t> timeout_ms;
};

// "dag_id" and "nodes" are required. "binding_overrides" (node to field to binding) and
// "loop_configs" are empty when missing and always written ({} and [] when empty);
// "global_timeout_ms" is absent when missing or null and left out when absent;
// "max_parallel_nodes" is 20 when missing and always written; "budget_limit" has both limits
// absent when missing and is always written as an object. A null under a defaulted key is of the
// wrong kind. No equality: bindings have none.
struct DagSubmitMsg {
  static constexpr MessageKind kKind = MessageKind::DagSubmit;

  // The run's id.
  std::string dag_id;
  std::vector<DagNode> nodes;
  std::map<std::string, BindingMap> binding_overrides;
  std::vector<LoopConfig> loop_configs;
  // The time limit of the whole run in milliseconds.
  std::optional<std::uint64_t> global_timeout_ms;
  // The most nodes running at once; no lower bound is set here.
  std::uint32_t max_parallel_nodes = 20;
  BudgetLimit budget_limit;
};

// The state of one node. "id", "type" and "status" are required (reported missing in that
// order); "instances" is empty when missing and left out when empty; "iteration", "result",
// "error", "started_at" and "completed_at" are absent when missing or null and left out when
// absent (so a null result is not kept); "cost" is zero usage when missing and always written.
// The two times are free text, never parsed. Also read from the array of its values in
// declaration order.
struct DagNodeStatus {
  std::string id;
  DagNodeType type = DagNodeType::worker;
  NodeStatus status = NodeStatus::pending;
  // One entry per instance of a node that ran as several.
  std::vector<InstanceStatus> instances;
  // The loop iteration.
  std::optional<std::uint32_t> iteration;
  // The node's output.
  std::optional<Json> result;
  // The node's failure.
  std::optional<FrameworkError> error;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  UsageStats cost;

  friend bool operator==(const DagNodeStatus&, const DagNodeStatus&) = default;
};

// "dag_id", "status" and "nodes" are required; "cost_total" is zero usage when missing (a null
// is of the wrong kind) and always written.
struct DagStatusMsg {
  static constexpr MessageKind kKind = MessageKind::DagStatus;

  // The run's id.
  std::string dag_id;
  DagStatus status = DagStatus::running;
  std::vector<DagNodeStatus> nodes;
  // The run's total usage.
  UsageStats cost_total;

  friend bool operator==(const DagStatusMsg&, const DagStatusMsg&) = default;
};

template <>
struct encoding::Codec<DagNode> : encoding::RecordCodec<DagNode> {};
extern template struct encoding::RecordCodec<DagNode>;

template <>
struct encoding::Codec<DagSubmitMsg> : encoding::RecordCodec<DagSubmitMsg> {};
extern template struct encoding::RecordCodec<DagSubmitMsg>;

template <>
struct encoding::Codec<DagNodeStatus> : encoding::RecordCodec<DagNodeStatus> {};
extern template struct encoding::RecordCodec<DagNodeStatus>;

template <>
struct encoding::Codec<DagStatusMsg> : encoding::RecordCodec<DagStatusMsg> {};
extern template struct encoding::RecordCodec<DagStatusMsg>;

namespace message {

// write_run_status()
//
// Sets `key` of `object` to the text of `status` ("running", "completed", "failed" or
// "cancelled"), replacing a value the key already held; the key is copied. Cannot fail. The
// caller owns `object`, which is changed in place; callable from any thread on an object no
// other thread touches.
void write_run_status(Json::object_t& object, std::string_view key, DagStatus status);

}  // namespace message

}  // namespace agent_proto
