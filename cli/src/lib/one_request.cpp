/*
 * Connects to the runtime, makes one request and formats its reply for the single-request
 * commands. ask_runtime turns a failed connect and a failed request into CommandErrors through
 * from_framework. ask_and_show chains it into reply_text, which picks indented JSON or the
 * command's layout.
 */
#include "lib/one_request.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/json/text_writer.hpp"
#include "client_command_error.hpp"

namespace agent_cli {

agent_async::Task<std::expected<agent_proto::Json, CommandError>> ask_runtime(std::string socket,
                                                                             ClientRequest request) {
  // The client is a local of this coroutine frame, so it is dropped when the frame ends on any of
  // the three returns below.
  auto client = co_await agent_sdk::client::RuntimeClient::connect(std::move(socket));
  if (!client) co_return std::unexpected(from_framework(client.error()));
  auto reply = co_await request(*client);
  if (!reply) co_return std::unexpected(from_framework(reply.error()));
  co_return std::move(*reply);
}

std::string reply_text(OutputFormat format, const agent_proto::Json& reply, const ReplyLayout& layout) {
  // The Json format never calls `layout`; a layout runs only for Text.
  if (format == OutputFormat::Json) return agent_proto::json::dump_indented(reply);
  return layout(reply);
}

agent_async::Task<CommandText> ask_and_show(std::string socket, ClientRequest request, OutputFormat format,
                                            ReplyLayout layout) {
  auto reply = co_await ask_runtime(std::move(socket), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return reply_text(format, *reply, layout);
}

}  // namespace agent_cli
