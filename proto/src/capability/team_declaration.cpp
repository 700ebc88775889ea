/*
 * Describes TeamDeclaration to the record codec, with each field pairing a JSON key with a member,
 * and instantiates the codec in this file after that list. The two binding lists are marked
 * defaulted. binding_overrides, loop_configs and config_overrides are marked both defaulted and
 * omit_if_empty, while the schemas, nodes, entry and exit carry no mark.
 */
#include "agent_proto/capability/team_declaration.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<TeamDeclaration> {
  using T = TeamDeclaration;
  static constexpr auto value = encoding::record("TeamDeclaration",
      encoding::field("name", &T::name),
      encoding::field("description", &T::description),
      encoding::field("input_schema", &T::input_schema),
      encoding::field("output_schema", &T::output_schema),
      encoding::field("nodes", &T::nodes),
      encoding::field("entry", &T::entry),
      encoding::field("entry_bindings", &T::entry_bindings).defaulted(),
      encoding::field("exit", &T::exit),
      encoding::field("exit_bindings", &T::exit_bindings).defaulted(),
      encoding::field("binding_overrides", &T::binding_overrides).defaulted().omit_if_empty(),
      encoding::field("loop_configs", &T::loop_configs).defaulted().omit_if_empty(),
      encoding::field("config_overrides", &T::config_overrides).defaulted().omit_if_empty());
};

// Instantiated here so that the codec's members are generated in the one unit that sees the Fields
// specialisation above.
template struct encoding::RecordCodec<TeamDeclaration>;

}  // namespace agent_proto
