/*
 * Runs the three conversation client commands. Each one builds a request on the runtime client and
 * a text layout for its reply, then passes both to `ask_and_show` with the socket and the output
 * format.
 */
#include "agent_cli/conversation_commands.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_cli/conversation_renderers.hpp"
#include "lib/one_request.hpp"

namespace agent_cli {

using agent_proto::Json;
using agent_sdk::client::RuntimeClient;

agent_async::Task<CommandText> cmd_conversations_list(std::string socket, std::optional<std::string> tenant_id,
                                                      OutputFormat format) {
  // The request captures `tenant_id` by reference. It lives in this coroutine's frame, which stays
  // alive while `ask_and_show` is awaited.
  ClientRequest request = [&](RuntimeClient& client) { return client.conversation_list(tenant_id); };
  ReplyLayout layout = render_conversations_list_text;
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

agent_async::Task<CommandText> cmd_conversations_describe(std::string socket, std::string name,
                                                          std::optional<std::string> tenant_id, OutputFormat format) {
  ClientRequest request = [&](RuntimeClient& client) { return client.conversation_describe(name, tenant_id); };
  ReplyLayout layout = render_conversation_describe_text;
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

agent_async::Task<CommandText> cmd_conversations_terminate(std::string socket, std::string name,
                                                           std::optional<std::string> tenant_id, OutputFormat format) {
  ClientRequest request = [&](RuntimeClient& client) { return client.conversation_terminate(name, tenant_id); };
  // The terminate layout also gets the conversation name, which the renderer uses when the reply
  // carries none.
  ReplyLayout layout = [&](const Json& value) { return render_conversation_terminate_text(value, name); };
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

}  // namespace agent_cli
