#include "server/skill_methods.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <utility>
#include <vector>

#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/skills_state/skill_activation.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

agent_async::Task<MethodResult> skill_load(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                           const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  const auto name = RequestParams(params).text("name");
  if (!name) co_return std::unexpected(FrameworkError(FrameworkErrorCode::SkillNotFound, "Missing 'name' parameter"));
  std::string requested(*name);
  auto content = co_await skills_state::activate_skill(server, requested);
  if (!content) co_return std::unexpected(std::move(content).error());
  const auto metadata = server->skills()->get_metadata(requested);
  std::string path = metadata ? metadata->name : std::string();
  co_return Json{{"content", std::move(*content)}, {"name", std::move(requested)}, {"path", std::move(path)}};
}

agent_async::Task<MethodResult> skill_list(std::shared_ptr<const RuntimeServer> server, const Json& /*params*/,
                                           const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  const std::vector<std::string> active = server->skill_activations().list();
  Json skills = Json::array();
  for (auto& skill : server->skills()->list()) {
    const bool activated = std::find(active.begin(), active.end(), skill.name) != active.end();
    skills.push_back(
        Json{{"activated", activated}, {"description", std::move(skill.description)}, {"name", std::move(skill.name)}});
  }
  co_return Json{{"skills", std::move(skills)}};
}

}  // namespace agent_runtime::server::methods
