#pragma once

// The records a registered peer sends to report on itself; none is answered. `ShutdownMsg`
// (kind "shutdown") announces that the peer is stopping. `RemovedCapabilities` lists the tool,
// worker and team names a capability update takes out of what the peer registered. What the
// runtime does on each belongs to the connection handling.
// TODO(#8): `HeartbeatMsg` (it carries a `LoadInfo`) and `CapabilityUpdateMsg` (it carries
// `Capabilities`) join this family once those records exist.

#include <cstdint>
#include <string>
#include <vector>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/message/message_kind.hpp"

namespace agent_proto {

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
struct encoding::Codec<ShutdownMsg> : encoding::RecordCodec<ShutdownMsg> {};
extern template struct encoding::RecordCodec<ShutdownMsg>;

template <>
struct encoding::Codec<RemovedCapabilities> : encoding::RecordCodec<RemovedCapabilities> {};
extern template struct encoding::RecordCodec<RemovedCapabilities>;

}  // namespace agent_proto
