#pragma once

// How far a workflow run has got: the status of a whole run (`DagStatus`, in a run's final result
// and its status messages) and of one node or node instance (`NodeStatus`). Plain texts; deciding
// a status is the executor's.

#include <array>
#include <cstdint>
#include <string_view>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_proto {

enum class DagStatus : std::uint8_t { running, completed, failed, cancelled };

template <>
struct encoding::EnumTexts<DagStatus> {
  static constexpr std::array<std::string_view, 4> texts{"running", "completed", "failed", "cancelled"};
};

enum class NodeStatus : std::uint8_t { pending, running, completed, failed, skipped, cancelled };

template <>
struct encoding::EnumTexts<NodeStatus> {
  static constexpr std::array<std::string_view, 6> texts{"pending", "running", "completed",
                                                         "failed",  "skipped", "cancelled"};
};

}  // namespace agent_proto
