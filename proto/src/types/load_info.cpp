/*
 * Names LoadInfo's two members, active_tasks and memory_mb, for the record encoding and
 * instantiates its RecordCodec in this file.
 */
#include "agent_proto/types/load_info.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<LoadInfo> {
  static constexpr auto value = encoding::record("LoadInfo",
      encoding::field("active_tasks", &LoadInfo::active_tasks),
      encoding::field("memory_mb", &LoadInfo::memory_mb));
};

template struct encoding::RecordCodec<LoadInfo>;

}  // namespace agent_proto
