#pragma once

// The interceptors of one hook point, called in turn. Extensions declare interceptors at
// registration (hook, priority, mode, filter); at a hook point the chain selects the ones
// declared for it from the live registry, orders them by priority, tests each filter locally
// against the current payload, and sends "interceptor.invoke" to the declaring extension through
// the router, one request at a time. An "observe" interceptor only sees the payload; a "modify"
// one may hand back a replacement, which the later interceptors then see.
//
// The chain keeps no list of its own: an extension's declarations take part from its
// registration to its disconnection, and one that leaves while a chain runs makes its request
// fail with the router's "not connected" error. The chain never suspends a call: the tool-call
// path runs its own before-hook loop with `parse_suspend_outcome`. An `InterceptorChain` is a
// pair of shared handles, cheap to copy; a hook call runs on the caller's task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/capability/interceptor_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/router.hpp"

namespace agent_runtime::interceptors {

// One interceptor selected for one hook call.
struct MatchedInterceptor {
  // The connection handle of the declaring extension: where the request goes.
  std::string handle;
  std::optional<agent_proto::Json> filter;
  std::int32_t priority = 0;
  agent_proto::InterceptorHook hook = agent_proto::InterceptorHook::before_model_call;
  agent_proto::InterceptorMode mode = agent_proto::InterceptorMode::observe;
};

// The params of "interceptor.invoke" for `interceptor` with `payload`: {"hook", "mode",
// "payload", "priority"}, hook and mode as their wire texts. Pure.
[[nodiscard]] agent_proto::Json interceptor_invoke_params(const MatchedInterceptor& interceptor,
                                                          agent_proto::Json payload);

// `matches` ordered by priority, lowest first; equal priorities keep their order. Pure.
[[nodiscard]] std::vector<MatchedInterceptor> by_priority(std::vector<MatchedInterceptor> matches);

class InterceptorChain {
 public:
  InterceptorChain(registry::Registry registry, router::Router router)
      : registry_(std::move(registry)), router_(std::move(router)) {}

  // The interceptors declared for `hook` by the registered extensions: extensions in the
  // registry's order (not defined), each extension's interceptors in declaration order; neither
  // sorted nor filtered. Never waits, never fails.
  [[nodiscard]] std::vector<MatchedInterceptor> matching(agent_proto::InterceptorHook hook) const;

  // Runs the interceptors of `hook` over `payload` and returns the final payload: in priority
  // order, each whose filter passes the current payload gets "interceptor.invoke" (under the
  // router's default time limit); the answer of a "modify" interceptor that is an object with
  // "modified" the boolean true and a "payload" member replaces the payload with that member
  // (null included); every other answer changes nothing. With no interceptor for the hook the
  // payload comes back unchanged and nothing is sent.
  //
  // Fails with the first failing request's error, unchanged (the extension's own error, or the
  // router's: not connected, queue closed, timed out); later interceptors are not called and
  // the changes made so far are lost. Waits for each answer in turn; any thread.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> invoke_hook(
      agent_proto::InterceptorHook hook, agent_proto::Json payload) const;

 private:
  registry::Registry registry_;
  router::Router router_;
};

}  // namespace agent_runtime::interceptors
