#pragma once

// The Messages API's "stop_reason" text as a `StopReason`: "tool_use" and "max_tokens" map to
// themselves; any other text, a missing member or one that is not a string means end_turn.
// Shared by whole and streamed completions.

#include "agent_proto/json/json.hpp"
#include "agent_proto/types/completion_response.hpp"

namespace agent_providers::anthropic {

// `value` is the member as found, or nullptr when absent.
agent_proto::StopReason stop_reason_from(const agent_proto::Json* value);

}  // namespace agent_providers::anthropic
