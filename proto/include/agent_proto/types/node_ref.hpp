#pragma once

// One member of a team: a registered worker by its name, or a nested team under a member id
// that is unique within the declaring team. The team-closure computation walks these; whether
// the names are registered is checked there, not here.

#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/untagged.hpp"

namespace agent_proto {

namespace node_ref {

// A nested team: the member's id within the declaring team and the nested team's name.
struct Team {
  std::string id;
  std::string team;

  friend bool operator==(const Team&, const Team&) = default;
};

}  // namespace node_ref

struct NodeRef : std::variant<std::string, node_ref::Team> {
  // A worker's registered name; a text member always names a worker, never a team.
  using Worker = std::string;
  using Team = node_ref::Team;
  using variant::variant;

  // The worker's name, when the member is a worker; null otherwise. Views into the member.
  const Worker* worker() const { return std::get_if<Worker>(this); }
  // The nested team, when the member is one; null otherwise. Views into the member.
  const Team* team() const { return std::get_if<Team>(this); }
};

// Only an object with the text keys `id` and `team` (others ignored); no array form. Errors
// name "struct variant NodeRef::Team" and never leave the NodeRef reader.
template <>
struct encoding::Codec<node_ref::Team> : encoding::RecordCodec<node_ref::Team> {};
extern template struct encoding::RecordCodec<node_ref::Team>;

// A JSON string is a worker (the empty text included); otherwise the nested-team object. A
// value that fits neither fails with "data did not match any variant of untagged enum NodeRef".
// Written as the string, or as an object with `id` and `team`.
template <>
struct encoding::Untagged<NodeRef> {
  static constexpr std::string_view name = "NodeRef";
};
template <>
struct encoding::Codec<NodeRef> : encoding::UntaggedCodec<NodeRef> {};

}  // namespace agent_proto
