#pragma once

// The target of the router's log lines.

#include <string_view>

namespace agent_runtime::router {

inline constexpr std::string_view kRouterLogTarget = "agent_runtime::router";

}  // namespace agent_runtime::router
