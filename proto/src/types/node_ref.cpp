/*
 * Describes node_ref::Team as a struct variant with id and team fields, limited by objects_only,
 * and instantiates the record codec for it.
 */
#include "agent_proto/types/node_ref.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<node_ref::Team> {
  static constexpr auto value = encoding::struct_variant("NodeRef::Team",
      encoding::field("id", &node_ref::Team::id),
      encoding::field("team", &node_ref::Team::team)).objects_only();
};

template struct encoding::RecordCodec<node_ref::Team>;

}  // namespace agent_proto
