/*
 * Turns the webhook and event subcommands into single runtime requests. Each command builds a
 * request lambda and a layout, then awaits ask_and_show, which connects, sends the request and
 * prints JSON or the layout's text. The lambdas capture the parameters by reference. That holds
 * because every command awaits ask_and_show before its frame ends.
 */
#include "agent_cli/webhook_event_commands.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_cli/webhook_event_renderers.hpp"
#include "lib/one_request.hpp"

namespace agent_cli {

using agent_proto::Json;
using agent_sdk::client::RuntimeClient;

agent_async::Task<CommandText> cmd_webhooks_list(std::string socket, std::string source,
                                                 std::optional<std::string> tenant_id, OutputFormat format) {
  // "all" is the absence of a filter; every other word is the runtime's to judge.
  std::optional<std::string> filter;
  // Only the exact word "all" is left unsent; any other source goes to the runtime unchecked.
  if (source != "all") filter = std::move(source);
  ClientRequest request = [&](RuntimeClient& client) { return client.webhook_list(filter, tenant_id); };
  ReplyLayout layout = render_webhooks_text;
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

agent_async::Task<CommandText> cmd_events_list(std::string socket, std::optional<std::string> tenant_id,
                                               std::optional<std::string> name, std::optional<std::uint64_t> limit,
                                               OutputFormat format) {
  // An absent tenant, name or limit is passed on as nullopt, with no default filled in here.
  ClientRequest request = [&](RuntimeClient& client) { return client.event_subscribe_list(tenant_id, name, limit); };
  ReplyLayout layout = render_events_list_text;
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

agent_async::Task<CommandText> cmd_events_subscribers_active(std::string socket, std::string name,
                                                             OutputFormat format) {
  ClientRequest request = [&](RuntimeClient& client) { return client.event_subscribers_active(name); };
  // The layout receives the requested name along with the reply.
  ReplyLayout layout = [&](const Json& value) { return render_events_subscribers_text(value, name); };
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

agent_async::Task<CommandText> cmd_events_fire(std::string socket, std::string name, Json payload,
                                               std::optional<std::string> idempotency_key,
                                               std::optional<std::string> tenant_id, OutputFormat format) {
  ClientRequest request = [&](RuntimeClient& client) {
    // The payload is moved out of this frame's parameter. ask_runtime calls the request a single
    // time, so the move happens once.
    return client.publish_event(name, std::move(payload), idempotency_key, tenant_id);
  };
  // As with subscribers, the layout receives the event name the user fired.
  ReplyLayout layout = [&](const Json& value) { return render_events_fire_text(value, name); };
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

}  // namespace agent_cli
