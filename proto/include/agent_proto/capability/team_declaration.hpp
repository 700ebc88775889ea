#pragma once

// A team: a named group of members (registered workers, or nested teams under a member id)
// with a JSON Schema for its input and one for its output, the member it is entered at and the
// member it is left through, and the wiring it lays over its members: per-member binding
// overrides, loops between members and per-member configuration overrides. The registry keeps
// declarations by name and the team-closure computation walks them; nothing is checked here
// (members need not be registered, entry and exit need not be members, the list may be empty).

#include <map>
#include <string>
#include <vector>

#include "agent_proto/binding/binding.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/loop_config.hpp"
#include "agent_proto/types/node_config_override.hpp"
#include "agent_proto/types/node_ref.hpp"

namespace agent_proto {

struct TeamDeclaration {
  std::string name;
  std::string description;
  // Any JSON value, null included; carried, not checked here.
  Json input_schema;
  Json output_schema;
  std::vector<NodeRef> nodes;
  std::string entry;
  // Kept and written back as read; a run of a team whose closure holds non-empty entry or exit
  // bindings is refused when it is prepared.
  BindingMap entry_bindings;
  std::string exit;
  BindingMap exit_bindings;
  // Member worker's name to the bindings that replace its own, field by field.
  std::map<std::string, BindingMap> binding_overrides;
  std::vector<LoopConfig> loop_configs;
  // Member worker's name to the override of its node configuration inside this team.
  std::map<std::string, NodeConfigOverride> config_overrides;
};

// `name`, `description`, `input_schema`, `output_schema`, `nodes`, `entry` and `exit` are
// required, in that order of report; the other five are empty when missing and no field takes
// null except the schemas. Written: the nine first fields always (empty binding maps as {}),
// `binding_overrides`, `loop_configs` and `config_overrides` when not empty. Array form: 8 to
// 12 elements ("struct TeamDeclaration with 12 elements").
template <>
struct encoding::Codec<TeamDeclaration> : encoding::RecordCodec<TeamDeclaration> {};
extern template struct encoding::RecordCodec<TeamDeclaration>;

}  // namespace agent_proto
