#pragma once

// The report of one instance of a node that runs as several instances (a fan-out): its status,
// its output or the failure it ended with, and what it used. A node's entry in a run-status
// message lists its instances. A plain record; the executor fills it.

#include <optional>
#include <string>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/run_status.hpp"
#include "agent_proto/types/usage_stats.hpp"

namespace agent_proto {

struct InstanceStatus {
  std::string instance_id;
  NodeStatus status = NodeStatus::pending;
  std::optional<Json> result;  // JSON null reads as absent, so a null result is not kept
  std::optional<FrameworkError> error;
  UsageStats cost;

  friend bool operator==(const InstanceStatus&, const InstanceStatus&) = default;
};

// `instance_id`, `status` and `cost` required (named in that order when missing) and always
// written; `result` and `error` absent when missing or null and left out when absent. Also read
// from the array of exactly five elements in declaration order (absent ones given as null).
template <>
struct encoding::Codec<InstanceStatus> : encoding::RecordCodec<InstanceStatus> {};
extern template struct encoding::RecordCodec<InstanceStatus>;

}  // namespace agent_proto
