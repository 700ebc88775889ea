#pragma once

// The target of the WebSocket listener's and connections' log lines.

#include <string_view>

namespace agent_runtime::ws {

inline constexpr std::string_view kWsLogTarget = "agent_runtime::ws";

}  // namespace agent_runtime::ws
