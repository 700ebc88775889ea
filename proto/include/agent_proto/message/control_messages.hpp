#pragma once

// The records a registered peer sends to report on itself; none is answered. `HeartbeatMsg`
// (kind "heartbeat") says the peer is alive, `ShutdownMsg` (kind "shutdown") announces that it is
// stopping. `RemovedCapabilities` lists the tool, worker and team names a capability update takes
// out of what the peer registered. What the runtime does on each belongs to the connection
// handling; the runtime keeps neither a heartbeat's number nor its load.
// TODO(#8): `CapabilityUpdateMsg` (it carries `Capabilities`) joins this family once the
// capability records exist.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/message/message_kind.hpp"
#include "agent_proto/types/load_info.hpp"

namespace agent_proto {

// "seq" (the sender's heartbeat number) is required; "load" is absent when missing or null, and
// left out when absent.
struct HeartbeatMsg {
  static constexpr MessageKind kKind = MessageKind::Heartbeat;

  std::uint64_t seq = 0;
  std::optional<LoadInfo> load;

  friend bool operator==(const HeartbeatMsg&, const HeartbeatMsg&) = default;
};

// "reason" is required. "timeout_ms" is 5000 when the key is missing, a null is of the wrong
// kind; both are always written.
struct ShutdownMsg {
  static constexpr MessageKind kKind = MessageKind::Shutdown;

  std::string reason;
  std::uint64_t timeout_ms = 5000;

  friend bool operator==(const ShutdownMsg&, const ShutdownMsg&) = default;
};

// Each list is empty when its key is missing (a null is of the wrong kind) and is left out when
// written empty, so three empty lists are written as {}.
struct RemovedCapabilities {
  std::vector<std::string> tools;
  std::vector<std::string> workers;
  std::vector<std::string> teams;

  friend bool operator==(const RemovedCapabilities&, const RemovedCapabilities&) = default;
};

template <>
struct encoding::Codec<HeartbeatMsg> : encoding::RecordCodec<HeartbeatMsg> {};
extern template struct encoding::RecordCodec<HeartbeatMsg>;

template <>
struct encoding::Codec<ShutdownMsg> : encoding::RecordCodec<ShutdownMsg> {};
extern template struct encoding::RecordCodec<ShutdownMsg>;

template <>
struct encoding::Codec<RemovedCapabilities> : encoding::RecordCodec<RemovedCapabilities> {};
extern template struct encoding::RecordCodec<RemovedCapabilities>;

}  // namespace agent_proto
