/*
 * Serves read-only queries on the server's extension registry and skill registry. `registry_query`
 * gathers the name lists into one object. The two describe handlers share `describe_declaration`,
 * which reads the `name` text parameter, looks it up through a lambda passed in, and turns a
 * missing parameter or an unknown name into malformed-message or registry-not-found errors. Team
 * health and visualization hand the work to the registry and to `workflow::team_visualize` and
 * pass their errors through.
 */
#include "server/registry_methods.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/capability/team_health_report.hpp"
#include "agent_proto/capability/tool_declaration.hpp"
#include "agent_proto/capability/worker_declaration.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/team_visualize.hpp"

namespace agent_runtime::server::methods {

namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// Copies the names in the given order; an empty vector gives [] rather than null.
Json name_array(const std::vector<std::string>& names) {
  Json array = Json::array();
  for (const std::string& name : names) array.push_back(name);
  return array;
}

FrameworkError missing_parameter(std::string_view message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::string(message));
}

// Example: what "Tool", detail_key "tool", name "grep" gives "Tool 'grep' is not registered" with
// details {"tool": "grep"}.
FrameworkError not_registered(std::string_view what, std::string_view detail_key, std::string_view name) {
  return FrameworkError(FrameworkErrorCode::RegistryNotFound,
                        std::string(what) + " '" + std::string(name) + "' is not registered")
      .with_details(Json{{detail_key, name}});
}

// The declaration that `lookup` finds under the text parameter `name`, in its JSON form; the
// refusals of a missing name and of a name not registered.
template <class Lookup>
MethodResult describe_declaration(const Json& params, std::string_view missing_message, std::string_view what,
                                  std::string_view detail_key, Lookup lookup) {
  const auto name = RequestParams(params).text("name");
  if (!name) return std::unexpected(missing_parameter(missing_message));
  // The result is tested for emptiness and then dereferenced, so the lookup may return anything
  // pointer-like or optional-like.
  auto declaration = lookup(*name);
  if (!declaration) return std::unexpected(not_registered(what, detail_key, *name));
  return agent_proto::encoding::to_json(*declaration);
}

}  // namespace

agent_async::Task<MethodResult> registry_query(std::shared_ptr<const RuntimeServer> server, const Json& /*params*/,
                                               const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  std::vector<std::string> skills;
  // Only the names are kept; each is moved out of the temporary list that the skill registry
  // returns.
  for (auto& skill : server->skills()->list()) skills.push_back(std::move(skill.name));
  const registry::Registry& registry = server->registry();
  co_return Json{{"extensions", name_array(registry.list_extensions())},
                 {"skills", name_array(skills)},
                 {"teams", name_array(registry.list_teams())},
                 {"tools", name_array(registry.list_tools())},
                 {"workers", name_array(registry.list_workers())}};
}

agent_async::Task<MethodResult> registry_describe_tool(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                       const auth::Principal& /*caller*/,
                                                       const std::string& /*handle*/) {
  // The lambda captures `server` by reference; describe_declaration is a plain function that calls
  // it before returning, so the reference stays valid.
  co_return describe_declaration(params, "registry.describe_tool requires a 'name' string", "Tool", "tool",
                                 [&](std::string_view name) { return server->registry().get_tool(name); });
}

agent_async::Task<MethodResult> registry_describe_worker(std::shared_ptr<const RuntimeServer> server,
                                                         const Json& params, const auth::Principal& /*caller*/,
                                                         const std::string& /*handle*/) {
  // Same shape as describe_tool, with the worker lookup, message and detail key.
  co_return describe_declaration(params, "registry.describe_worker requires a 'name' string", "Worker", "worker",
                                 [&](std::string_view name) { return server->registry().get_worker(name); });
}

agent_async::Task<MethodResult> registry_check_team_health(std::shared_ptr<const RuntimeServer> server,
                                                           const Json& params, const auth::Principal& /*caller*/,
                                                           const std::string& /*handle*/) {
  const auto team = RequestParams(params).text("team");
  // An absent or non-text `team` is refused before the registry is consulted.
  if (!team) co_return std::unexpected(missing_parameter("registry.check_team_health requires a 'team' name"));
  auto report = server->registry().check_team_health(*team);
  // Moving out of `report` passes the registry's own error through as it is, including its
  // not-found for an unknown team.
  if (!report) co_return std::unexpected(std::move(report).error());
  co_return agent_proto::encoding::to_json(*report);
}

agent_async::Task<MethodResult> registry_team_visualize(std::shared_ptr<const RuntimeServer> server,
                                                        const Json& params, const auth::Principal& /*caller*/,
                                                        const std::string& /*handle*/) {
  // Reading the parameters and raising their errors are left to team_visualize, which receives the
  // raw params.
  co_return workflow::team_visualize(server->registry(), params);
}

}  // namespace agent_runtime::server::methods
