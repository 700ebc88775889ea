/*
 * Names InstanceStatus's five members under their wire names for the record encoding. Its
 * RecordCodec is instantiated here, and none of the fields carries a modifier.
 */
#include "agent_proto/types/instance_status.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<InstanceStatus> {
  static constexpr auto value = encoding::record("InstanceStatus",
      encoding::field("instance_id", &InstanceStatus::instance_id),
      encoding::field("status", &InstanceStatus::status),
      encoding::field("result", &InstanceStatus::result),
      encoding::field("error", &InstanceStatus::error),
      encoding::field("cost", &InstanceStatus::cost));
};

template struct encoding::RecordCodec<InstanceStatus>;

}  // namespace agent_proto
