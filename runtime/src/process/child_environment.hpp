#pragma once

// The environment of a supervised extension process: the runtime's own environment without the
// operator's secrets, plus where the runtime listens and how often the SDK checks heartbeats,
// plus the launch record's own entries, which win over everything before them. A child has no
// need of the master key, the administrator key or the database URL, so those are passed only
// when the record sets them itself; provider keys stay, since extensions use them. Pure.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "process/withheld_variables.hpp"

namespace agent_runtime::process {

// `server_entries` ("NAME=value", in order) without the withheld variables, then
// "AGENT_FRAMEWORK_SOCKET" set to `socket_path` and "QUELMO_SDK_HEARTBEAT_CHECK_MS" to
// `heartbeat_check_ms` in decimal, then each entry of `extra`. Setting a name that is present
// replaces its value in place; a new name is appended.
[[nodiscard]] std::vector<std::string> child_environment(const std::vector<std::string>& server_entries,
                                                         std::string_view socket_path,
                                                         std::uint64_t heartbeat_check_ms,
                                                         const std::map<std::string, std::string>& extra);

}  // namespace agent_runtime::process
