#pragma once

// The context providers, asked in turn for extra context before a language-model call or on
// request ("context.gather"). Extensions declare providers at registration (name, priority,
// filter); a gather call selects them from the live registry, orders them by priority, tests
// each filter locally against the request, sends "context_provider.invoke" to the declaring
// extension through the router, one request at a time, and folds the answers into a
// `GatheredContext`. A `ContextProviderChain` is a pair of shared handles, cheap to copy; a
// gather call runs on the caller's task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/interceptors/gathered_context.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/router.hpp"

namespace agent_runtime::interceptors {

// One context provider selected for one gather call.
struct MatchedProvider {
  // The connection handle of the declaring extension: where the request goes.
  std::string handle;
  std::string name;
  std::optional<agent_proto::Json> filter;
  std::int32_t priority = 0;
};

// INTERNAL_ERROR "Context provider '{name}' failed: {message}", not retryable, no details.
[[nodiscard]] agent_proto::FrameworkError context_provider_failed(std::string_view name, std::string_view message);

class ContextProviderChain {
 public:
  ContextProviderChain(registry::Registry registry, router::Router router)
      : registry_(std::move(registry)), router_(std::move(router)) {}

  // The declared providers: extensions in the registry's order, each one's providers in
  // declaration order, then ordered by priority, lowest first, equal priorities keeping that
  // order. Reads the registry's entries in place, copying only the matches. Never waits, never
  // fails.
  [[nodiscard]] std::vector<MatchedProvider> providers() const;

  // Asks every provider whose filter passes `request` (the request never changes) with
  // "context_provider.invoke" {"name", "request"} under the router's default time limit, and
  // merges the answers in turn. Fails with `context_provider_failed` naming the first provider
  // whose request fails and the message of that failure; later providers are not asked and what
  // earlier ones gave is dropped. Waits for each answer in turn; any thread.
  [[nodiscard]] agent_async::Task<std::expected<GatheredContext, agent_proto::FrameworkError>> gather(
      agent_proto::Json request) const;

 private:
  registry::Registry registry_;
  router::Router router_;
};

}  // namespace agent_runtime::interceptors
