/*
 * Gives DagEvent its type name and its encoding. `type()` asks the tagged encoding for the tag
 * text of whichever alternative the event holds. Each `Fields` specialisation maps one
 * alternative's members to named fields under a `struct_variant` tag. The explicit instantiation
 * at the end builds the codec from all of these tables in this one place.
 */
#include "agent_dag/execution/dag_event.hpp"

#include "agent_proto/encoding/tagged_impl.hpp"

namespace agent_dag::execution {

// Read from the alternative held at call time, so an event that is reassigned to another
// alternative reports the new one.
std::string_view DagEvent::type() const { return agent_proto::encoding::tag_text_of(*this); }

}  // namespace agent_dag::execution

namespace agent_proto::encoding {

using agent_dag::execution::DagEvent;

template <>
struct Fields<DagEvent::DagStarted> {
  static constexpr auto value = struct_variant("DagEvent::DagStarted", field("dag_id", &DagEvent::DagStarted::dag_id));
};

template <>
struct Fields<DagEvent::NodeStarted> {
  // `instance` is set for fan-out instances; the retry path fills `NodeFailed` the same way, with
  // the instance label or none.
  static constexpr auto value = struct_variant("DagEvent::NodeStarted",
      field("node", &DagEvent::NodeStarted::node),
      field("instance", &DagEvent::NodeStarted::instance),
      field("scope", &DagEvent::NodeStarted::scope).defaulted());
};

template <>
struct Fields<DagEvent::NodeCompleted> {
  static constexpr auto value = struct_variant("DagEvent::NodeCompleted",
      field("node", &DagEvent::NodeCompleted::node),
      field("instance", &DagEvent::NodeCompleted::instance),
      field("result", &DagEvent::NodeCompleted::result),
      field("scope", &DagEvent::NodeCompleted::scope).defaulted());
};

template <>
struct Fields<DagEvent::NodeFailed> {
  static constexpr auto value = struct_variant("DagEvent::NodeFailed",
      field("node", &DagEvent::NodeFailed::node),
      field("instance", &DagEvent::NodeFailed::instance),
      field("error", &DagEvent::NodeFailed::error),
      field("scope", &DagEvent::NodeFailed::scope).defaulted());
};

template <>
struct Fields<DagEvent::NodeSkipped> {
  // Unlike the other node events, a skip carries no `instance` field, and its `reason` is marked
  // defaulted.
  static constexpr auto value = struct_variant("DagEvent::NodeSkipped",
      field("node", &DagEvent::NodeSkipped::node),
      field("reason", &DagEvent::NodeSkipped::reason).defaulted(),
      field("scope", &DagEvent::NodeSkipped::scope).defaulted());
};

template <>
struct Fields<DagEvent::NodeCancelled> {
  static constexpr auto value = struct_variant("DagEvent::NodeCancelled",
      field("node", &DagEvent::NodeCancelled::node),
      field("instance", &DagEvent::NodeCancelled::instance),
      field("scope", &DagEvent::NodeCancelled::scope).defaulted());
};

template <>
struct Fields<DagEvent::DagCompleted> {
  static constexpr auto value =
      struct_variant("DagEvent::DagCompleted", field("results", &DagEvent::DagCompleted::results));
};

template <>
struct Fields<DagEvent::DagFailed> {
  // `settle_run` fills this event with the run's first recorded error and the public results,
  // which leave out every key containing '#'.
  static constexpr auto value = struct_variant("DagEvent::DagFailed",
      field("error", &DagEvent::DagFailed::error),
      field("partial_results", &DagEvent::DagFailed::partial_results));
};

template <>
struct Fields<DagEvent::DagCancelled> {
  // `reason` carries the run's stop reason, such as "user_cancelled" or "timeout" as set by the
  // executor's stops.
  static constexpr auto value = struct_variant("DagEvent::DagCancelled",
      field("partial_results", &DagEvent::DagCancelled::partial_results),
      field("reason", &DagEvent::DagCancelled::reason).defaulted());
};

template <>
struct Fields<DagEvent::OrchestratorPlanning> {
  static constexpr auto value = struct_variant("DagEvent::OrchestratorPlanning",
      field("orchestrator", &DagEvent::OrchestratorPlanning::orchestrator));
};

template <>
struct Fields<DagEvent::OrchestratorPlanComplete> {
  static constexpr auto value = struct_variant("DagEvent::OrchestratorPlanComplete",
      field("orchestrator", &DagEvent::OrchestratorPlanComplete::orchestrator),
      field("dag_summary", &DagEvent::OrchestratorPlanComplete::dag_summary));
};

// An explicit instantiation definition: the `TaggedCodec<DagEvent>` code is emitted here, where
// every field table above is visible.
template struct TaggedCodec<DagEvent>;

}  // namespace agent_proto::encoding
