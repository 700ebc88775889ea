#pragma once

// The client commands `conversations list|describe|terminate`. Each opens one client connection
// to the runtime at `socket` (a socket path, or a "ws://" URL) without an API key, sends one
// request with exactly the parameters given, and drops the connection whether the request
// succeeded or not. No reason is sent with a termination: the runtime records its own. The
// `--format` word is read by the caller before any of these is called. The result is the text
// to print: with OutputFormat::Json the reply pretty-printed (no line end), with Text the layout
// of conversation_renderers.hpp. A failure is the connection's, the registration's or the
// request's error, or the runtime's error reply, in its "[Code] message" form; what the runtime
// allows a caller to see or end is its own check. Runs on the program's runtime; the caller
// awaits at once.

#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_cli/inspection_commands.hpp"
#include "agent_cli/output_format.hpp"

namespace agent_cli {

// `conversations list`: "conversation.list_active" with "tenant_id" when given, even empty;
// render_conversations_list_text().
[[nodiscard]] agent_async::Task<CommandText> cmd_conversations_list(std::string socket,
                                                                    std::optional<std::string> tenant_id,
                                                                    OutputFormat format);

// `conversations describe NAME`: "conversation.describe" with "name" and "tenant_id" when given;
// render_conversation_describe_text().
[[nodiscard]] agent_async::Task<CommandText> cmd_conversations_describe(std::string socket, std::string name,
                                                                        std::optional<std::string> tenant_id,
                                                                        OutputFormat format);

// `conversations terminate NAME`: "conversation.terminate" with "name" and "tenant_id" when
// given; render_conversation_terminate_text() for `name`.
[[nodiscard]] agent_async::Task<CommandText> cmd_conversations_terminate(std::string socket, std::string name,
                                                                         std::optional<std::string> tenant_id,
                                                                         OutputFormat format);

}  // namespace agent_cli
