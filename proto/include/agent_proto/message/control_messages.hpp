#pragma once

// The records a registered peer sends to report on itself; none is answered. `HeartbeatMsg`
// (kind "heartbeat") says the peer is alive, `ShutdownMsg` (kind "shutdown") announces that it is
// stopping, `CapabilityUpdateMsg` (kind "capability_update") adds declarations to what the peer
// registered and takes names out of it; `RemovedCapabilities` lists the tool, worker and team
// names taken out. What the runtime does on each belongs to the connection handling; the
// runtime keeps neither a heartbeat's number nor its load.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/encoding/record.hpp"
#include "agent_proto/json/json.hpp"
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

// Both parts are absent when missing or null and left out when absent, so an update with
// neither part is written as {}. No equality: the added capabilities hold bindings, which have
// none.
struct CapabilityUpdateMsg {
  static constexpr MessageKind kKind = MessageKind::CapabilityUpdate;

  // Declarations to add; of these the runtime takes only tools, workers and teams.
  std::optional<Capabilities> added;
  // Names to take out.
  std::optional<RemovedCapabilities> removed;

  // The record's JSON value (its payload) with a present orchestrator key inside `added`
  // replaced by "[REDACTED]". Cannot fail.
  Json redacted_json() const;

  // The diagnostic rendering: "CapabilityUpdateMsg " and the compact text of `redacted_json()`
  // (keys in ascending byte order). Cannot fail.
  std::string debug_string() const;
};

// Writes `debug_string()`, so the orchestrator's key stays hidden wherever an update is streamed.
std::ostream& operator<<(std::ostream& out, const CapabilityUpdateMsg& message);

template <>
struct encoding::Codec<HeartbeatMsg> : encoding::RecordCodec<HeartbeatMsg> {};
extern template struct encoding::RecordCodec<HeartbeatMsg>;

template <>
struct encoding::Codec<ShutdownMsg> : encoding::RecordCodec<ShutdownMsg> {};
extern template struct encoding::RecordCodec<ShutdownMsg>;

template <>
struct encoding::Codec<RemovedCapabilities> : encoding::RecordCodec<RemovedCapabilities> {};
extern template struct encoding::RecordCodec<RemovedCapabilities>;

template <>
struct encoding::Codec<CapabilityUpdateMsg> : encoding::RecordCodec<CapabilityUpdateMsg> {};
extern template struct encoding::RecordCodec<CapabilityUpdateMsg>;

}  // namespace agent_proto
