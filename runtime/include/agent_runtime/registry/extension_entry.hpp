#pragma once

// The registry's record of one connected extension: what it declared in its Register message
// (id, version, capabilities, permissions, process information), the connection handle it is
// keyed by, and its liveness (registration and heartbeat times, missed heartbeats, health).
// Lookups hand out copies; the record itself is kept and changed only inside the registry.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/capability/permissions.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_proto/types/process_info.hpp"

namespace agent_runtime::registry {

// The liveness of a connected extension. The registry sets only `Healthy`; the other values are
// for the parts of the runtime that watch heartbeats.
enum class ExtensionHealth : std::uint8_t { Healthy, Degraded, Disconnected };

// "Healthy", "Degraded" or "Disconnected": the form the runtime status reports.
[[nodiscard]] std::string_view to_text(ExtensionHealth health) noexcept;

struct ExtensionEntry {
  // The id the Register message declared.
  std::string id;
  // The connection handle (a version-4 UUID in hyphenated form), the entry's key.
  std::string handle;
  std::string version;
  // Everything the extension declared, as registered.
  agent_proto::Capabilities capabilities;
  // What the extension asked for; the same for each of its tools and workers.
  agent_proto::Permissions permissions;
  std::optional<agent_proto::ProcessInfo> process_info;
  agent_proto::time::Timestamp registered_at{};
  // The registration time, then the time of the latest heartbeat.
  agent_proto::time::Timestamp last_heartbeat{};
  std::uint32_t missed_heartbeats = 0;
  ExtensionHealth health = ExtensionHealth::Healthy;
};

}  // namespace agent_runtime::registry
