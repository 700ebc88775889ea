/*
 * Registers Permissions with the generic record codec; all three of its lists are defaulted and
 * omitted when empty.
 */
#include "agent_proto/capability/permissions.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<Permissions> {
  static constexpr auto value = encoding::record("Permissions",
      encoding::field("fs_paths", &Permissions::fs_paths).defaulted().omit_if_empty(),
      encoding::field("network", &Permissions::network).defaulted().omit_if_empty(),
      encoding::field("env_vars", &Permissions::env_vars).defaulted().omit_if_empty());
};

// The explicit instantiation compiles this record's codec here.
template struct encoding::RecordCodec<Permissions>;

}  // namespace agent_proto
