/*
 * Activates a skill by name and returns its body while keeping the set of activated skills within
 * the configured token budget. The registry activation runs on the blocking pool. Next, the body's
 * estimated tokens are recorded, and each skill that this record evicts is deactivated and has its
 * script tools dropped. Last, the new skill's script tools are registered.
 */
#include "agent_runtime/skills_state/skill_activation.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "agent_runtime/script_tools/script_tool_access.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/skills_state/skill_activations.hpp"

namespace agent_runtime::skills_state {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;

agent_async::Task<std::expected<std::string, FrameworkError>> activate_skill(
    std::shared_ptr<const server::RuntimeServer> server, std::string name) {
  std::optional<std::expected<std::string, agent_skills::registry::SkillRegistryError>> activated;
  agent_skills::registry::SkillRegistry& registry = *server->skills();
  // The callable is built in its own statement, so the coroutine frame holds a std::function
  // rather than a lambda type.
  std::function<void()> activation = [&] { activated.emplace(registry.activate(name)); };
  co_await server->blocking()->run(std::move(activation));
  if (!activated->has_value()) {
    // A registry failure becomes SKILL_LOAD_ERROR naming the skill, and nothing is recorded or
    // evicted.
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::SkillLoadError,
                                             "Failed to activate skill '" + name + "': " + activated->error().text()));
  }
  std::string body = std::move(**activated);

  const std::vector<std::string> evicted =
      server->skill_activations().record(name, estimate_body_tokens(body), server->config().skills.max_skill_tokens);
  // Each evicted skill loses its registry activation and its script tools before the new skill's
  // tools are registered.
  for (const std::string& skill : evicted) {
    registry.deactivate(skill);
    script_tools::drop_script_tools_for(*server, skill);
  }
  co_await script_tools::register_script_tools_for(server, name);
  co_return body;
}

}  // namespace agent_runtime::skills_state
