#pragma once

// The records that concern teams and the nodes of a workflow. `TeamExecuteMsg` (kind
// "team_execute") runs one team, named or given inline (`TeamReference`), on an input with
// per-node configuration overrides; `TeamStatusMsg` (kind "team_status") gives the state of one
// team execution. The protocol carries both; the runtime sends neither and does not act on them.
// `PeerMsg` (kind "peer_message") carries a JSON value from one node to another; the runtime
// forwards it to the peer that registered the target worker. Forwarding, and any check of the
// nodes, teams or runs named, belong to the connection handling.

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_proto/capability/team_declaration.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/untagged.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/message/dag_messages.hpp"
#include "agent_proto/message/message_kind.hpp"
#include "agent_proto/types/node_config_override.hpp"
#include "agent_proto/types/run_status.hpp"
#include "agent_proto/types/usage_stats.hpp"

namespace agent_proto {

// How a team execution names its team: by its registered name, or by a whole declaration given
// inline. No equality: declarations hold bindings, which have none.
struct TeamReference : std::variant<std::string, TeamDeclaration> {
  // A team's name; the empty text is a name too.
  using Name = std::string;
  using Inline = TeamDeclaration;
  using variant::variant;

  // The name, when the team is named; null otherwise. Views into the reference.
  const Name* name() const { return std::get_if<Name>(this); }
  // The declaration, when the team is given inline; null otherwise. Views into the reference.
  const Inline* declaration() const { return std::get_if<Inline>(this); }
};

// A JSON string is a name; any other value is read as a team declaration. A value that is
// neither fails with "data did not match any variant of untagged enum TeamReference", the
// declaration's own error dropped. Written as the string or as the declaration's object.
template <>
struct encoding::Untagged<TeamReference> {
  static constexpr std::string_view name = "TeamReference";
};
template <>
struct encoding::Codec<TeamReference> : encoding::UntaggedCodec<TeamReference> {};

// "execution_id", "team" and "input" are required ("input" may be null, which is not the same as
// missing) and always written; "overrides" (node to override) is empty when missing, a null is
// of the wrong kind, and is left out when empty.
struct TeamExecuteMsg {
  static constexpr MessageKind kKind = MessageKind::TeamExecute;

  // The execution's id.
  std::string execution_id;
  TeamReference team;
  // The team's input.
  Json input;
  std::map<std::string, NodeConfigOverride> overrides;
};

// "execution_id", "team", "status" and "nodes" are required (reported missing in that order);
// "scope_chain" is empty when missing and "cost_total" zero usage; a null under either is of
// the wrong kind. Every field is always written ("scope_chain" as [] when empty).
struct TeamStatusMsg {
  static constexpr MessageKind kKind = MessageKind::TeamStatus;

  // The execution's id.
  std::string execution_id;
  // The team's name; never an inline declaration.
  std::string team;
  DagStatus status = DagStatus::running;
  std::vector<std::string> scope_chain;
  std::vector<DagNodeStatus> nodes;
  // The execution's total usage.
  UsageStats cost_total;

  friend bool operator==(const TeamStatusMsg&, const TeamStatusMsg&) = default;
};

// All four fields required ("data" may be null) and always written.
struct PeerMsg {
  static constexpr MessageKind kKind = MessageKind::PeerMessage;

  std::string dag_id;
  std::string from_node;
  std::string to_node;
  Json data;

  friend bool operator==(const PeerMsg&, const PeerMsg&) = default;
};

template <>
struct encoding::Codec<TeamExecuteMsg> : encoding::RecordCodec<TeamExecuteMsg> {};
extern template struct encoding::RecordCodec<TeamExecuteMsg>;

template <>
struct encoding::Codec<TeamStatusMsg> : encoding::RecordCodec<TeamStatusMsg> {};
extern template struct encoding::RecordCodec<TeamStatusMsg>;

template <>
struct encoding::Codec<PeerMsg> : encoding::RecordCodec<PeerMsg> {};
extern template struct encoding::RecordCodec<PeerMsg>;

}  // namespace agent_proto
