/*
 * Registers the JSON field layouts of DagNode, DagSubmitMsg, DagNodeStatus and DagStatusMsg with
 * the record encoder and compiles a codec for each of the four here. Each Fields specialization
 * maps a JSON name to a member pointer, with some fields marked defaulted or omit_if_empty.
 */
#include "agent_proto/message/dag_messages.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

using encoding::field;

template <>
struct encoding::Fields<DagNode> {
  // Here binding_overrides is both defaulted and omit_if_empty, whereas in DagSubmitMsg it is only
  // defaulted.
  static constexpr auto value = encoding::record("DagNode",
      field("id", &DagNode::id),
      field("type", &DagNode::type),
      field("name", &DagNode::name),
      field("binding_overrides", &DagNode::binding_overrides).defaulted().omit_if_empty(),
      field("conditions", &DagNode::conditions),
      field("retry", &DagNode::retry),
      field("timeout_ms", &DagNode::timeout_ms));
};

template <>
struct encoding::Fields<DagSubmitMsg> {
  static constexpr auto value = encoding::record("DagSubmitMsg",
      field("dag_id", &DagSubmitMsg::dag_id),
      field("nodes", &DagSubmitMsg::nodes),
      field("binding_overrides", &DagSubmitMsg::binding_overrides).defaulted(),
      field("loop_configs", &DagSubmitMsg::loop_configs).defaulted(),
      field("global_timeout_ms", &DagSubmitMsg::global_timeout_ms),
      field("max_parallel_nodes", &DagSubmitMsg::max_parallel_nodes).defaulted(),
      field("budget_limit", &DagSubmitMsg::budget_limit).defaulted());
};

template <>
struct encoding::Fields<DagNodeStatus> {
  // In DagNodeStatus only instances and cost carry modifiers; every other field is listed plainly.
  static constexpr auto value = encoding::record("DagNodeStatus",
      field("id", &DagNodeStatus::id),
      field("type", &DagNodeStatus::type),
      field("status", &DagNodeStatus::status),
      field("instances", &DagNodeStatus::instances).defaulted().omit_if_empty(),
      field("iteration", &DagNodeStatus::iteration),
      field("result", &DagNodeStatus::result),
      field("error", &DagNodeStatus::error),
      field("started_at", &DagNodeStatus::started_at),
      field("completed_at", &DagNodeStatus::completed_at),
      field("cost", &DagNodeStatus::cost).defaulted());
};

template <>
struct encoding::Fields<DagStatusMsg> {
  static constexpr auto value = encoding::record("DagStatusMsg",
      field("dag_id", &DagStatusMsg::dag_id),
      field("status", &DagStatusMsg::status),
      field("nodes", &DagStatusMsg::nodes),
      field("cost_total", &DagStatusMsg::cost_total).defaulted());
};

template struct encoding::RecordCodec<DagNode>;
template struct encoding::RecordCodec<DagSubmitMsg>;
template struct encoding::RecordCodec<DagNodeStatus>;
template struct encoding::RecordCodec<DagStatusMsg>;

namespace message {

// Sets key in object to the encoded status, replacing any value already stored under that key.
void write_run_status(Json::object_t& object, std::string_view key, DagStatus status) {
  object.insert_or_assign(std::string(key), encoding::to_json(status));
}

}  // namespace message

}  // namespace agent_proto
