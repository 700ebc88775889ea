/*
 * Turns the schedules subcommands into runtime requests. list and trigger go through ask_and_show
 * with a renderer. describe fetches the whole list with no source filter, finds the entry by name
 * itself and renders only that entry. It fails with its own not-found message when no entry has
 * the name. The request lambdas capture this frame's parameters by reference, which holds because
 * each awaits its request before the frame ends.
 */
#include "agent_cli/schedule_commands.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_cli/schedule_renderers.hpp"
#include "lib/one_request.hpp"

namespace agent_cli {

using agent_proto::Json;
using agent_sdk::client::RuntimeClient;

agent_async::Task<CommandText> cmd_schedules_list(std::string socket, std::string source,
                                                  std::optional<std::string> tenant_id, OutputFormat format) {
  // "all" is the absence of a filter; every other word is the runtime's to judge.
  std::optional<std::string> filter;
  // Only the exact word "all" drops the filter; "All" is sent to the runtime as a source.
  if (source != "all") filter = std::move(source);
  // The reference capture needs `filter` and `tenant_id` to live in this frame until the awaited
  // call below finishes.
  ClientRequest request = [&](RuntimeClient& client) { return client.schedule_list(filter, tenant_id); };
  ReplyLayout layout = render_schedules_text;
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

agent_async::Task<CommandText> cmd_schedules_describe(std::string socket, std::string name,
                                                      std::optional<std::string> tenant_id, OutputFormat format) {
  ClientRequest request = [&](RuntimeClient& client) { return client.schedule_list(std::nullopt, tenant_id); };
  auto reply = co_await ask_runtime(std::move(socket), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  // The match is on the exact "name" string, and the first entry with that name wins.
  const Json* entry = find_schedule(*reply, name);
  if (entry == nullptr) {
    co_return std::unexpected(CommandError(
        fmt::format("schedule '{}' not found (try `quelmo schedules list` to see what is registered)", name)));
  }
  // With the Json format only this entry is printed, not the whole list reply.
  co_return reply_text(format, *entry, render_schedule_describe_text);
}

agent_async::Task<CommandText> cmd_schedules_trigger(std::string socket, std::string name,
                                                     std::optional<std::string> tenant_id, OutputFormat format) {
  ClientRequest request = [&](RuntimeClient& client) { return client.schedule_trigger(name, tenant_id); };
  // The layout gets the requested name so it can show it when the reply carries no name.
  ReplyLayout layout = [&](const Json& value) { return render_schedule_trigger_text(value, name); };
  co_return co_await ask_and_show(std::move(socket), std::move(request), format, std::move(layout));
}

}  // namespace agent_cli
