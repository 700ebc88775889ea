#pragma once

// The shape every one-request client command shares: connect to the runtime without an API key,
// make one request on the client, and drop the client whatever came of it; then the reply as
// indented JSON or through the command's text layout.

#include <expected>
#include <functional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/inspection_commands.hpp"
#include "agent_cli/output_format.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_sdk/client/runtime_client.hpp"

namespace agent_cli {

// One request made on a connected client.
using ClientRequest =
    std::function<agent_async::Task<agent_sdk::client::RequestResult>(agent_sdk::client::RuntimeClient&)>;

// Connects to `socket` (a socket path or a "ws://" URL), makes `request` and returns its reply
// (JSON null for a Response without a result). Errors, in "[Code] message" form: the failure to
// connect or register, the failure of the request, or the runtime's error reply. The client is
// dropped before this returns, on every path. The caller awaits at once.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, CommandError>> ask_runtime(std::string socket,
                                                                                          ClientRequest request);

// A command's text layout of a reply.
using ReplyLayout = std::function<std::string(const agent_proto::Json&)>;

// With `format` Json the reply pretty-printed (two-space indentation, keys in ascending byte
// order, no line end); with Text what `layout` makes of it.
[[nodiscard]] std::string reply_text(OutputFormat format, const agent_proto::Json& reply, const ReplyLayout& layout);

// ask_runtime(), then reply_text() of its reply. What `request` and `layout` refer to must
// outlive the call.
[[nodiscard]] agent_async::Task<CommandText> ask_and_show(std::string socket, ClientRequest request,
                                                          OutputFormat format, ReplyLayout layout);

}  // namespace agent_cli
