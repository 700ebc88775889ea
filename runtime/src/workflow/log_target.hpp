#pragma once

// The target of the workflow runs' log lines.

#include <string_view>

namespace agent_runtime::workflow {

inline constexpr std::string_view kWorkflowLogTarget = "agent_runtime::workflow";

}  // namespace agent_runtime::workflow
