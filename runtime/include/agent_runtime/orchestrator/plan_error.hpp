#pragma once

// The one shape of every failure of orchestrator planning, and the reasons it gives. The settings
// resolution, the prompt reader and the plan extraction build their errors here, so that a
// client always finds the orchestrator's name and the reason at the same keys of the details.

#include <optional>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_runtime::orchestrator {

// The reasons of the planning failures, exactly as they appear in messages and details.
inline constexpr std::string_view kPromptConflictReason = "system_prompt and system_prompt_path are mutually exclusive";
inline constexpr std::string_view kNoModelReason = "no model resolved (decoration, TOML, env all unset)";
inline constexpr std::string_view kPromptUnreadableReason = "system prompt file not readable";
inline constexpr std::string_view kNoPlanCallReason = "no submit_dag tool call in response";
inline constexpr std::string_view kPlanInvalidReason = "submit_dag input failed schema validation";

// ORCHESTRATOR_PLAN_ERROR "Orchestrator '{orchestrator}' plan failed: {reason}", not retryable,
// no partial output; details {"orchestrator", "reason"}, then every member of `extra` when it is
// a JSON object (a member named "orchestrator" or "reason" replaces the one set before). An
// `extra` that is not an object is dropped. Names are inserted as they are. Pure.
[[nodiscard]] agent_proto::FrameworkError plan_error(std::string_view orchestrator, std::string_view reason,
                                                     std::optional<agent_proto::Json> extra = std::nullopt);

}  // namespace agent_runtime::orchestrator
