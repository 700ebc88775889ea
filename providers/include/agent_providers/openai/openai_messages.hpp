#pragma once

// The two conversions shared by every adapter of the OpenAI chat-completions protocol: a
// `Context` into the "messages" array and a tool list into the "tools" array. Every endpoint of
// that protocol family receives the same shapes from here. Pure; they cannot fail.

#include <vector>

#include "agent_proto/json/json.hpp"
#include "agent_proto/types/context.hpp"
#include "agent_providers/completion_options.hpp"

namespace agent_providers::openai {

// The "messages" array: the system text first when present (also when empty); then per message:
// a system message as {"role": "system"}; a user message as one {"role": "tool"} per tool result
// followed by {"role": "user"} (left out when its text is empty and tool results came before);
// an assistant message with its text and, when it has tool calls, "tool_calls" (and "content"
// null when the text is empty). The text of a message joins its text and thinking blocks; images
// are never sent; "arguments" is the compact JSON text of the call's input.
std::vector<agent_proto::Json> build_openai_messages(const agent_proto::Context& context);

// The "tools" array: {"type": "function", "function": {"name", "description", "parameters"}} per
// tool, in order; nothing is checked or filtered.
std::vector<agent_proto::Json> build_openai_tools(const std::vector<ToolSpec>& tools);

}  // namespace agent_providers::openai
