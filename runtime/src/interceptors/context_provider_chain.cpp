/*
 * Gathers context for one request from the context providers that registered extensions declare.
 * providers lists every declaration in ascending priority. gather skips each provider whose filter
 * does not select the request, asks the others through the router, and merges their answers in
 * that order.
 */
#include "agent_runtime/interceptors/context_provider_chain.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/interceptors/payload_filter.hpp"

namespace agent_runtime::interceptors {

using agent_proto::FrameworkError;
using agent_proto::Json;

FrameworkError context_provider_failed(std::string_view name, std::string_view message) {
  return FrameworkError(agent_proto::FrameworkErrorCode::InternalError,
                        "Context provider '" + std::string(name) + "' failed: " + std::string(message));
}

std::vector<MatchedProvider> ContextProviderChain::providers() const {
  std::vector<MatchedProvider> matches;
  registry_.for_each_extension([&matches](const registry::ExtensionEntry& entry) {
    for (const agent_proto::ContextProviderDeclaration& declaration : entry.capabilities.context_providers) {
      matches.push_back(MatchedProvider{entry.handle, declaration.name, declaration.filter, declaration.priority});
    }
  });
  // stable_sort keeps registry order among equal priorities. Lower numbers come first.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const MatchedProvider& a, const MatchedProvider& b) { return a.priority < b.priority; });
  return matches;
}

agent_async::Task<std::expected<GatheredContext, FrameworkError>> ContextProviderChain::gather(Json request) const {
  // The walk uses a copy held in the coroutine frame rather than *this across its awaits.
  const ContextProviderChain self = *this;
  GatheredContext gathered;
  for (const MatchedProvider& provider : self.providers()) {
    if (!filter_matches(provider.filter, request)) continue;
    Json params = Json::object();
    params["name"] = provider.name;
    params["request"] = request;
    auto answer = co_await self.router_.request(provider.handle, "context_provider.invoke", std::move(params));
    // The first failing provider ends the gather. Answers merged so far are dropped.
    if (!answer) co_return std::unexpected(context_provider_failed(provider.name, answer.error().message));
    gathered.merge(std::move(*answer));
  }
  co_return gathered;
}

}  // namespace agent_runtime::interceptors
