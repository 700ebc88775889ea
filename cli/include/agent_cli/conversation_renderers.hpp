#pragma once

// The text layouts of `conversations list|describe|terminate`, as pure functions of the
// runtime's reply. A layout never fails: a member that a reply lacks, or holds with another JSON
// type, takes its default or leaves its part out, and a reply that is no object (JSON null
// included) reads as an empty one. A room is labelled "{tenant_id}:{name}" when its "tenant_id"
// is a non-empty string, by its name alone otherwise. Every line ends with "\n", and every text
// of a reply is shown with its control characters escaped (control_escape.hpp). Connecting and
// asking belong to conversation_commands.hpp.

#include <string>
#include <string_view>

#include "agent_proto/json/json.hpp"

namespace agent_cli {

// render_conversations_list_text()
//
// The "conversation.list_active" reply: "Conversations ({n}):" with the number of elements of
// "conversations" (every element counts), then per room
// "  - {label}  shape={shape}  turns={turns_recorded}  participants=[{a},{b}]  terminated={bool}"
// followed by " reason={termination_reason}" when the room is terminated and the reason is a
// non-empty string. Only the string elements of "participants" are shown.
[[nodiscard]] std::string render_conversations_list_text(const agent_proto::Json& reply);

// render_conversation_describe_text()
//
// The "conversation.describe" reply: the room's configuration from its "config" object (label,
// "shape", "policy" as compact JSON with sorted keys or "null", "participants" and, when it
// holds any string, "observers", each as "[{a}, {b}]") and its counters from the reply's top
// level ("turns_recorded" and "tokens_used", integers defaulting to 0; "cost_used_usd" in plain
// decimal with the fewest digits that read back, default 0; "terminated"; "reason" only for a
// terminated room with a non-empty "termination_reason"). The first line is
// "Conversation: {label}"; every other value starts in the 19th column.
[[nodiscard]] std::string render_conversation_describe_text(const agent_proto::Json& reply);

// render_conversation_terminate_text()
//
// The one line of a "conversation.terminate" reply for the room `name`:
// "Conversation '{name}' terminated (reason {reason}).", the reply's "name" (when a string, even
// an empty one) standing for `name`, and "manual" for a missing reason.
[[nodiscard]] std::string render_conversation_terminate_text(const agent_proto::Json& reply, std::string_view name);

}  // namespace agent_cli
