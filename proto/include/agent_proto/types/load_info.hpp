#pragma once

// The current load of an extension, which it may send with each heartbeat: how many tasks it is
// working on and how much memory its process holds. What the runtime does with it is the
// registry's.

#include <cstdint>

#include "agent_proto/encoding/record.hpp"

namespace agent_proto {

struct LoadInfo {
  std::uint32_t active_tasks = 0;
  std::uint32_t memory_mb = 0;  // megabytes

  friend bool operator==(const LoadInfo&, const LoadInfo&) = default;
};

// Both fields required and always written; also read from the array [active_tasks, memory_mb].
template <>
struct encoding::Codec<LoadInfo> : encoding::RecordCodec<LoadInfo> {};
extern template struct encoding::RecordCodec<LoadInfo>;

}  // namespace agent_proto
