#include "agent_cli/inspection_commands.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_cli/inspection_renderers.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_sdk/client/runtime_client.hpp"

namespace agent_cli {

namespace {

using agent_proto::Json;
using agent_sdk::client::RuntimeClient;

CommandError from_framework(const agent_proto::FrameworkError& error) { return CommandError(error.text()); }

// Connects and sends one request with empty parameters.
agent_async::Task<std::expected<Json, CommandError>> ask_once(std::string socket, std::string method) {
  auto client = co_await RuntimeClient::connect(socket);
  if (!client) co_return std::unexpected(from_framework(client.error()));
  auto reply = co_await client->request(method, Json::object());
  if (!reply) co_return std::unexpected(from_framework(reply.error()));
  co_return std::move(*reply);
}

// Sends `method` on `client` unless `wanted` is false; an absent reply then.
agent_async::Task<std::expected<std::optional<Json>, CommandError>> ask_if(RuntimeClient& client, bool wanted,
                                                                          std::string method) {
  if (!wanted) co_return std::optional<Json>();
  auto reply = co_await client.request(method, Json::object());
  if (!reply) co_return std::unexpected(from_framework(reply.error()));
  co_return std::optional<Json>(std::move(*reply));
}

const Json* held(const std::optional<Json>& reply) { return reply ? &*reply : nullptr; }

}  // namespace

agent_async::Task<CommandText> cmd_status(std::string socket, std::string format) {
  auto chosen = OutputFormat::parse(format);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  auto reply = co_await ask_once(std::move(socket), "runtime.status");
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (*chosen == OutputFormat::Json) co_return agent_proto::json::dump_indented(*reply);
  co_return render_status_text(*reply);
}

agent_async::Task<CommandText> cmd_list(std::string socket, std::string what, std::string format) {
  auto chosen = OutputFormat::parse(format);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  auto client = co_await RuntimeClient::connect(socket);
  if (!client) co_return std::unexpected(from_framework(client.error()));
  const ListSelection selection = ListSelection::of(what);
  auto registry = co_await ask_if(*client, selection.needs_registry(), "registry.query");
  if (!registry) co_return std::unexpected(std::move(registry).error());
  auto skills = co_await ask_if(*client, selection.skills, "skill.list");
  if (!skills) co_return std::unexpected(std::move(skills).error());
  // "provider.list_models" goes through the client's named request.
  std::optional<Json> models;
  if (selection.models) {
    auto reply = co_await client->list_models();
    if (!reply) co_return std::unexpected(from_framework(reply.error()));
    models = std::move(*reply);
  }
  auto providers = co_await ask_if(*client, selection.providers, "provider.list_providers");
  if (!providers) co_return std::unexpected(std::move(providers).error());

  const Json lists = collect_lists(selection, ListReplies{held(*registry), held(*skills), held(models), held(*providers)});
  if (*chosen == OutputFormat::Json) co_return agent_proto::json::dump_indented(lists);
  co_return render_list_text(lists);
}

agent_async::Task<CommandText> cmd_budget(std::string socket, std::string format) {
  auto chosen = OutputFormat::parse(format);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  auto reply = co_await ask_once(std::move(socket), "budget.query");
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (*chosen == OutputFormat::Json) co_return agent_proto::json::dump_indented(*reply);
  co_return render_budget_text(*reply);
}

agent_async::Task<CommandText> cmd_dag_viz(std::string socket, std::string team, std::string format) {
  auto client = co_await RuntimeClient::connect(socket);
  if (!client) co_return std::unexpected(from_framework(client.error()));
  auto reply = co_await client->visualize_team(std::move(team), format);
  if (!reply) co_return std::unexpected(from_framework(reply.error()));
  co_return dag_viz_output(*reply, format);
}

}  // namespace agent_cli
