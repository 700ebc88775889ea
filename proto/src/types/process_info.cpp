/*
 * Maps ProcessInfo's pid, language and sdk_version fields to keys of the same names for the record
 * codec, and instantiates that codec.
 */
#include "agent_proto/types/process_info.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<ProcessInfo> {
  static constexpr auto value = encoding::record("ProcessInfo",
      encoding::field("pid", &ProcessInfo::pid),
      encoding::field("language", &ProcessInfo::language),
      encoding::field("sdk_version", &ProcessInfo::sdk_version));
};

template struct encoding::RecordCodec<ProcessInfo>;

}  // namespace agent_proto
