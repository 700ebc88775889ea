/*
 * Runs the interceptors declared for one hook over a payload. matching picks the declarations for
 * that hook, and by_priority orders them ascending, keeping registry order for ties. walk_hook
 * then asks each one whose filter selects the current payload through the router. Answers from
 * modify-mode interceptors may replace the payload that later ones see. An optional stop test can
 * end the walk early with a suspension. invoke_hook is the walk without one.
 */
#include "agent_runtime/interceptors/interceptor_chain.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/unit_enum.hpp"
#include "agent_runtime/interceptors/payload_filter.hpp"

namespace agent_runtime::interceptors {

using agent_proto::FrameworkError;
using agent_proto::Json;

namespace {

// The replacement payload a "modify" answer carries: {"modified": true, "payload": ...}.
std::optional<Json> replacement(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto modified = answer.find("modified");
  // Only a boolean true counts, so {"modified": "true"} or {"modified": 1} leaves the payload
  // unchanged.
  if (modified == answer.end() || !modified->is_boolean() || !modified->get<bool>()) return std::nullopt;
  const auto payload = answer.find("payload");
  // An answer marked modified but without a payload also leaves the payload unchanged.
  if (payload == answer.end()) return std::nullopt;
  return *payload;
}

}  // namespace

Json interceptor_invoke_params(const MatchedInterceptor& interceptor, Json payload) {
  Json params = Json::object();
  params["hook"] = std::string(agent_proto::encoding::text_of(interceptor.hook));
  params["mode"] = std::string(agent_proto::encoding::text_of(interceptor.mode));
  params["payload"] = std::move(payload);
  params["priority"] = interceptor.priority;
  return params;
}

std::vector<MatchedInterceptor> by_priority(std::vector<MatchedInterceptor> matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const MatchedInterceptor& a, const MatchedInterceptor& b) {
    return a.priority < b.priority;
  });
  return matches;
}

std::vector<MatchedInterceptor> InterceptorChain::matching(agent_proto::InterceptorHook hook) const {
  std::vector<MatchedInterceptor> matches;
  registry_.for_each_interceptor(
      [hook, &matches](const std::string& handle, const agent_proto::InterceptorDeclaration& declaration) {
        if (declaration.hook != hook) return;
        matches.push_back(
            MatchedInterceptor{handle, declaration.filter, declaration.priority, declaration.hook, declaration.mode});
      });
  return matches;
}

agent_async::Task<std::expected<HookWalk, FrameworkError>> InterceptorChain::walk_hook(agent_proto::InterceptorHook hook,
                                                                                      Json payload,
                                                                                      HookStopTest stop) const {
  const InterceptorChain self = *this;
  for (const MatchedInterceptor& interceptor : by_priority(self.matching(hook))) {
    // The filter is checked against the payload as earlier interceptors left it, so a modification
    // can change which later interceptors run.
    if (!filter_matches(interceptor.filter, payload)) continue;
    auto answer =
        co_await self.router_.request(interceptor.handle, "interceptor.invoke", interceptor_invoke_params(interceptor, payload));
    // Any router failure ends the walk with that error, and earlier modifications are lost.
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if (stop != nullptr) {
      // The stop test runs before a modify answer is applied. The returned payload is therefore
      // the one this interceptor received, not its replacement.
      if (auto suspension = stop(*answer, payload)) co_return HookWalk{std::move(payload), std::move(suspension)};
    }
    // Answers from other modes affect the walk only through the stop test.
    if (interceptor.mode != agent_proto::InterceptorMode::modify) continue;
    if (auto changed = replacement(*answer)) payload = std::move(*changed);
  }
  co_return HookWalk{std::move(payload), std::nullopt};
}

agent_async::Task<std::expected<Json, FrameworkError>> InterceptorChain::invoke_hook(agent_proto::InterceptorHook hook,
                                                                                    Json payload) const {
  const InterceptorChain self = *this;
  auto walked = co_await self.walk_hook(hook, std::move(payload), nullptr);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  co_return std::move(walked->payload);
}

}  // namespace agent_runtime::interceptors
