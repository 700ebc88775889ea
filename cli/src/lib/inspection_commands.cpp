#include "agent_cli/inspection_commands.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_cli/inspection_renderers.hpp"
#include "client_command_error.hpp"
#include "lib/one_request.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_sdk/client/runtime_client.hpp"

namespace agent_cli {

// One request of `list`: its reply, or none when it was not asked or when the runtime does not
// serve its method. Outside the anonymous namespace: `cmd_list`'s coroutine frame holds it.
struct ListPart {
  std::optional<agent_proto::Json> reply;
  bool unserved = false;
};

namespace {

using agent_proto::Json;
using agent_sdk::client::RuntimeClient;

// Connects and sends one request with empty parameters.
agent_async::Task<std::expected<Json, CommandError>> ask_once(std::string socket, std::string method) {
  ClientRequest request = [method = std::move(method)](RuntimeClient& client) {
    return client.request(method, Json::object());
  };
  co_return co_await ask_runtime(std::move(socket), std::move(request));
}

// The part a reply makes: the runtime's PROTO_UNKNOWN_TYPE answer (the method is not in its
// table) an unserved part; any other error the command's.
std::expected<ListPart, CommandError> part_of(agent_sdk::client::RequestResult reply) {
  if (reply) return ListPart{std::move(*reply), false};
  if (reply.error().code == agent_proto::FrameworkErrorCode::ProtoUnknownType) return ListPart{std::nullopt, true};
  return std::unexpected(from_framework(reply.error()));
}

// Sends `method` on `client` unless `wanted` is false; an empty part then.
agent_async::Task<std::expected<ListPart, CommandError>> ask_part(RuntimeClient& client, bool wanted,
                                                                 std::string method) {
  if (!wanted) co_return ListPart{};
  // "provider.list_models" goes through the client's named request.
  if (method == "provider.list_models") {
    auto reply = co_await client.list_models();
    co_return part_of(std::move(reply));
  }
  auto reply = co_await client.request(method, Json::object());
  co_return part_of(std::move(reply));
}

// The line that names what an unserved `method` leaves out: `lists`, the selected lists it
// answers ("tools, workers and teams").
std::string unserved_line(std::string_view method, const std::vector<std::string_view>& lists) {
  std::string names;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) names += i + 1 == lists.size() ? " and " : ", ";
    names += lists[i];
  }
  return fmt::format("Warning: the runtime does not serve \"{}\"; {} are not listed", method, names);
}

const Json* held(const ListPart& part) { return part.reply ? &*part.reply : nullptr; }

// What `list` prints of its four parts (a part not asked is empty). An unserved request's lists
// are left out of the object rather than shown empty: an empty list would say there is nothing,
// where the runtime has said nothing.
ListOutput list_output(ListSelection selection, const ListPart& registry, const ListPart& skills,
                       const ListPart& models, const ListPart& providers, OutputFormat format) {
  ListOutput output;
  std::size_t asked = 0;
  const auto settle = [&](const ListPart& part, bool wanted, std::string_view method,
                          std::initializer_list<std::pair<bool*, std::string_view>> lists) {
    if (!wanted) return;
    ++asked;
    if (!part.unserved) return;
    std::vector<std::string_view> left_out;
    for (const auto& [selected, name] : lists) {
      if (!*selected) continue;
      left_out.push_back(name);
      *selected = false;
    }
    output.unserved.push_back(unserved_line(method, left_out));
  };
  settle(registry, selection.needs_registry(), "registry.query",
         {{&selection.tools, "tools"}, {&selection.workers, "workers"}, {&selection.teams, "teams"}});
  settle(skills, selection.skills, "skill.list", {{&selection.skills, "skills"}});
  settle(models, selection.models, "provider.list_models", {{&selection.models, "models"}});
  settle(providers, selection.providers, "provider.list_providers", {{&selection.providers, "providers"}});
  output.nothing_served = asked > 0 && output.unserved.size() == asked;

  const Json lists = collect_lists(selection, ListReplies{held(registry), held(skills), held(models), held(providers)});
  output.text = format == OutputFormat::Json ? agent_proto::json::dump_indented(lists) : render_list_text(lists);
  return output;
}

}  // namespace

agent_async::Task<CommandText> cmd_status(std::string socket, std::string format) {
  auto chosen = OutputFormat::parse(format);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  auto reply = co_await ask_once(std::move(socket), "runtime.status");
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (*chosen == OutputFormat::Json) co_return agent_proto::json::dump_indented(*reply);
  co_return render_status_text(*reply);
}

agent_async::Task<std::expected<ListOutput, CommandError>> cmd_list(std::string socket, std::string what,
                                                                    std::string format) {
  auto chosen = OutputFormat::parse(format);
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  auto client = co_await RuntimeClient::connect(socket);
  if (!client) co_return std::unexpected(from_framework(client.error()));
  const ListSelection selection = ListSelection::of(what);
  auto registry = co_await ask_part(*client, selection.needs_registry(), "registry.query");
  if (!registry) co_return std::unexpected(std::move(registry).error());
  auto skills = co_await ask_part(*client, selection.skills, "skill.list");
  if (!skills) co_return std::unexpected(std::move(skills).error());
  auto models = co_await ask_part(*client, selection.models, "provider.list_models");
  if (!models) co_return std::unexpected(std::move(models).error());
  auto providers = co_await ask_part(*client, selection.providers, "provider.list_providers");
  if (!providers) co_return std::unexpected(std::move(providers).error());

  co_return list_output(selection, *registry, *skills, *models, *providers, *chosen);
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
