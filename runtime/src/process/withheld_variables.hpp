#pragma once

// The operator's secrets in the runtime's environment that no child process of the runtime
// inherits by itself: the master key that seals stored credentials, the bootstrap administrator
// key and the database URL (which may carry a password). Supervised extensions and script tools
// both leave them out; a child gets one only when its own launch record sets it.

#include <array>
#include <string_view>

namespace agent_runtime::process {

inline constexpr std::array<std::string_view, 3> kWithheldVariables = {"QUELMO_MASTER_KEY", "QUELMO_ADMIN_API_KEY",
                                                                       "QUELMO_DATABASE_URL"};

}  // namespace agent_runtime::process
