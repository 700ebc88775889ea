/*
 * Serves the context requests: context_gather runs the context providers over the "request"
 * parameter and, when skill auto-activation is on, activates the skills that "task_keywords"
 * match. Their bodies go in front of the gathered system parts as one part, and their names join
 * the gathered skill list. The two notify methods pass "payload" through the interceptors of one
 * hook and answer null.
 */
#include "server/context_methods.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "agent_proto/capability/interceptor_declaration.hpp"
#include "agent_runtime/interceptors/context_provider_chain.hpp"
#include "agent_runtime/interceptors/interceptor_chain.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/skills_state/skill_activation.hpp"
#include "agent_skills/loader/auto_activation.hpp"

namespace agent_runtime::server::methods {

using agent_proto::Json;

namespace {

// The text elements of `keywords` when it is an array, in order; nothing otherwise.
std::vector<std::string> text_elements(const Json* keywords) {
  std::vector<std::string> texts;
  // A missing or non-array value yields an empty list, and non-string elements are skipped, so
  // malformed keywords activate nothing rather than failing the request.
  if (keywords == nullptr || !keywords->is_array()) return texts;
  for (const Json& element : *keywords) {
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

// The hook's interceptors run over the parameter "payload"; null answers success.
agent_async::Task<MethodResult> notify(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                       agent_proto::InterceptorHook hook) {
  const Json* given = RequestParams(params).value("payload");
  // A missing payload is passed on as JSON null, so the hook still runs.
  Json payload = given != nullptr ? *given : Json();
  const interceptors::InterceptorChain chain(server->registry(), server->router());
  auto outcome = co_await chain.invoke_hook(hook, std::move(payload));
  // Any interceptor error fails the whole request with that error.
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return Json();
}

}  // namespace

agent_async::Task<MethodResult> context_gather(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                               const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  const RequestParams reader(params);
  const Json* given = reader.value("request");
  Json request = given != nullptr ? *given : Json();
  const interceptors::ContextProviderChain chain(server->registry(), server->router());
  auto gathered = co_await chain.gather(std::move(request));
  if (!gathered) co_return std::unexpected(std::move(gathered).error());

  const config::SkillsConfig& settings = server->config().skills;
  if (settings.auto_activate) {
    // The keywords go in as given: the caller chose them, and short ones such as "cli" count.
    agent_skills::loader::AutoActivationContext context;
    context.keywords = text_elements(reader.value("task_keywords"));
    std::vector<std::string> relevant = agent_skills::loader::find_relevant_skills(*server->skills(), context);
    // Keeps only the first max_activated matches, e.g. 5 relevant skills with a limit of 3
    // activate the first 3; a limit of 0 activates none.
    if (relevant.size() > settings.max_activated) relevant.resize(static_cast<std::size_t>(settings.max_activated));

    std::string bodies;
    bool any = false;
    for (std::string& name : relevant) {
      auto body = co_await skills_state::activate_skill(server, name);
      // A skill that fails to activate is skipped without error and adds neither a separator nor
      // its name.
      if (!body) continue;
      // The separator goes only between activated bodies, so bodies A and B give "A\n\nB" with
      // nothing before or after.
      if (any) bodies.append("\n\n");
      bodies.append(*body);
      any = true;
      std::vector<std::string>& skills = gathered->skills;
      // A name the providers already listed is not added twice.
      if (std::find(skills.begin(), skills.end(), name) == skills.end()) skills.push_back(std::move(name));
    }
    // The joined bodies become the first system part, ahead of the providers' parts; with no
    // activated skill nothing is inserted.
    if (any) gathered->system_parts.insert(gathered->system_parts.begin(), std::move(bodies));
  }
  co_return gathered->to_json();
}

agent_async::Task<MethodResult> context_notify_mutation(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                                        const auth::Principal& /*caller*/,
                                                        const std::string& /*handle*/) {
  co_return co_await notify(std::move(server), params, agent_proto::InterceptorHook::on_context_mutation);
}

agent_async::Task<MethodResult> context_notify_compaction(std::shared_ptr<const RuntimeServer> server,
                                                          const Json& params, const auth::Principal& /*caller*/,
                                                          const std::string& /*handle*/) {
  co_return co_await notify(std::move(server), params, agent_proto::InterceptorHook::on_compaction);
}

}  // namespace agent_runtime::server::methods
