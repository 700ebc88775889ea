#pragma once

// The events of one workflow run, in the order the run makes them: "dag_started", node events
// while nodes run ("node_started", "node_completed", "node_failed", "node_skipped",
// "node_cancelled"), then exactly one of "dag_completed", "dag_failed" and "dag_cancelled". The
// two orchestrator events come from the submission glue before a planned run starts; the
// executor never makes them. Events are plain values: whoever receives one owns it.
//
// JSON form, through the record codec (`encoding::to_json`, `encoding::from_json`): one object
// tagged by "type", its members in ascending byte order (so "type" comes last); optional members
// are left out when empty, never written as null. Read back from an object (tag anywhere,
// members that are no field of the event ignored) or from the array [tag, fields in declaration
// order...], in which `scope` and the `reason` of "node_skipped" and "dag_cancelled" may be left
// off the end but `instance` may not. Reader errors: anything but an object or an array ("invalid
// type: {found}, expected internally tagged enum DagEvent"); no "type" ("missing field `type`");
// a "type" that is no string ("..., expected variant identifier") or names no event ("unknown
// variant `{}`, expected one of `dag_started`, ..., `orchestrator_plan_complete`"); a required
// field missing ("missing field `{}`") or of the wrong kind; an array too short ("invalid length
// {position}, expected struct variant DagEvent::{Variant} with {n} elements") or too long.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_proto/encoding/tagged.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_dag::execution {

// The public view of a run's node results: node name to output.
using ResultMap = std::map<std::string, agent_proto::Json>;
// A node's scope: the team names from the submitted team down to the team that lists it.
using Scope = std::vector<std::string>;

namespace dag_event {

// The run started; `dag_id` is its run id.
struct DagStarted {
  std::string dag_id;
  friend bool operator==(const DagStarted&, const DagStarted&) = default;
};

// A node, or one fan-out instance of it (`instance` "{node}#{index}"), was handed to its worker.
struct NodeStarted {
  std::string node;
  std::optional<std::string> instance;
  std::optional<Scope> scope;
  friend bool operator==(const NodeStarted&, const NodeStarted&) = default;
};

// A node or instance produced `result`.
struct NodeCompleted {
  std::string node;
  std::optional<std::string> instance;
  agent_proto::Json result;
  std::optional<Scope> scope;
  friend bool operator==(const NodeCompleted&, const NodeCompleted&) = default;
};

// An attempt of a node or instance failed with `error`; also sent for an attempt that is retried.
struct NodeFailed {
  std::string node;
  std::optional<std::string> instance;
  agent_proto::FrameworkError error;
  std::optional<Scope> scope;
  friend bool operator==(const NodeFailed&, const NodeFailed&) = default;
};

// A node did not run, for `reason`.
struct NodeSkipped {
  std::string node;
  std::optional<std::string> reason;
  std::optional<Scope> scope;
  friend bool operator==(const NodeSkipped&, const NodeSkipped&) = default;
};

// A running node was stopped because a node it raced against completed.
struct NodeCancelled {
  std::string node;
  std::optional<std::string> instance;
  std::optional<Scope> scope;
  friend bool operator==(const NodeCancelled&, const NodeCancelled&) = default;
};

// The run ended with every node settled and none failed.
struct DagCompleted {
  ResultMap results;
  friend bool operator==(const DagCompleted&, const DagCompleted&) = default;
};

// The run ended with at least one failed node; `error` is one of their errors.
struct DagFailed {
  agent_proto::FrameworkError error;
  ResultMap partial_results;
  friend bool operator==(const DagFailed&, const DagFailed&) = default;
};

// The run was stopped: `reason` "timeout" (its time limit passed) or "user_cancelled".
struct DagCancelled {
  ResultMap partial_results;
  std::optional<std::string> reason;
  friend bool operator==(const DagCancelled&, const DagCancelled&) = default;
};

// An orchestrator began planning the run.
struct OrchestratorPlanning {
  std::string orchestrator;
  friend bool operator==(const OrchestratorPlanning&, const OrchestratorPlanning&) = default;
};

// The orchestrator's plan is ready; `dag_summary` summarises it.
struct OrchestratorPlanComplete {
  std::string orchestrator;
  agent_proto::Json dag_summary;
  friend bool operator==(const OrchestratorPlanComplete&, const OrchestratorPlanComplete&) = default;
};

}  // namespace dag_event

struct DagEvent
    : std::variant<dag_event::DagStarted, dag_event::NodeStarted, dag_event::NodeCompleted, dag_event::NodeFailed,
                   dag_event::NodeSkipped, dag_event::NodeCancelled, dag_event::DagCompleted, dag_event::DagFailed,
                   dag_event::DagCancelled, dag_event::OrchestratorPlanning, dag_event::OrchestratorPlanComplete> {
  using DagStarted = dag_event::DagStarted;
  using NodeStarted = dag_event::NodeStarted;
  using NodeCompleted = dag_event::NodeCompleted;
  using NodeFailed = dag_event::NodeFailed;
  using NodeSkipped = dag_event::NodeSkipped;
  using NodeCancelled = dag_event::NodeCancelled;
  using DagCompleted = dag_event::DagCompleted;
  using DagFailed = dag_event::DagFailed;
  using DagCancelled = dag_event::DagCancelled;
  using OrchestratorPlanning = dag_event::OrchestratorPlanning;
  using OrchestratorPlanComplete = dag_event::OrchestratorPlanComplete;

  using variant::variant;

  // The event's tag, such as "node_started".
  [[nodiscard]] std::string_view type() const;

  friend bool operator==(const DagEvent&, const DagEvent&) = default;
};

}  // namespace agent_dag::execution

namespace agent_proto::encoding {

template <>
struct Tagged<agent_dag::execution::DagEvent> {
  static constexpr std::string_view name = "DagEvent";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 11> texts{"dag_started",     "node_started",
                                                          "node_completed",  "node_failed",
                                                          "node_skipped",    "node_cancelled",
                                                          "dag_completed",   "dag_failed",
                                                          "dag_cancelled",   "orchestrator_planning",
                                                          "orchestrator_plan_complete"};
};

template <>
struct Codec<agent_dag::execution::DagEvent> : TaggedCodec<agent_dag::execution::DagEvent> {};
extern template struct TaggedCodec<agent_dag::execution::DagEvent>;

}  // namespace agent_proto::encoding
