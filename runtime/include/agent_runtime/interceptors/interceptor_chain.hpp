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
// fail with the router's "not connected" error. One walk serves every hook point: the generic
// hook call never stops early, while the tool call's before-hook walks with a stop test
// (`parse_suspend_outcome`) that ends it at a suspension. The chain itself decides nothing about
// approvals. An `InterceptorChain` is a pair of shared handles, cheap to copy; a hook call runs
// on the caller's task.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/capability/interceptor_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/interceptors/suspend_for_approval.hpp"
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

// The test a walk puts to each answer before the answer can change the payload: given the answer
// and the payload as it stands, a suspension ends the walk there. `parse_suspend_outcome` is the
// one the tool call's before-hook uses; a null test never stops.
using HookStopTest = std::optional<SuspendForApproval> (*)(const agent_proto::Json& answer,
                                                          const agent_proto::Json& payload);

// Where a walk ended: the payload as it stands, and the suspension that stopped the walk, if one
// did (then no later interceptor was asked).
struct HookWalk {
  agent_proto::Json payload;
  std::optional<SuspendForApproval> stopped;
};

class InterceptorChain {
 public:
  InterceptorChain(registry::Registry registry, router::Router router)
      : registry_(std::move(registry)), router_(std::move(router)) {}

  // The interceptors declared for `hook` by the registered extensions: extensions in the
  // registry's order (not defined), each extension's interceptors in declaration order; neither
  // sorted nor filtered. Reads only the interceptor declarations (`for_each_interceptor`), not
  // the extensions' whole entries. Never waits, never fails.
  [[nodiscard]] std::vector<MatchedInterceptor> matching(agent_proto::InterceptorHook hook) const;

  // Walks the interceptors of `hook` over `payload`: in priority order, each whose filter passes
  // the current payload gets "interceptor.invoke" (under the router's default time limit); each
  // answer goes first to `stop` (when not null), and a suspension it finds ends the walk with the
  // payload as it stood before that answer, whatever the interceptor's mode; otherwise the answer
  // of a "modify" interceptor that is an object with "modified" the boolean true and a "payload"
  // member replaces the payload with that member (null included). Every other answer changes
  // nothing. With no interceptor for the hook the payload comes back unchanged and nothing is
  // sent.
  //
  // Fails with the first failing request's error, unchanged (the extension's own error, or the
  // router's: not connected, queue closed, timed out), whatever the interceptor's mode; later
  // interceptors are not called. Waits for each answer in turn; any thread.
  [[nodiscard]] agent_async::Task<std::expected<HookWalk, agent_proto::FrameworkError>> walk_hook(
      agent_proto::InterceptorHook hook, agent_proto::Json payload, HookStopTest stop) const;

  // Runs the interceptors of `hook` over `payload` and returns the final payload: in priority
  // order, each whose filter passes the current payload gets "interceptor.invoke" (under the
  // router's default time limit); the answer of a "modify" interceptor that is an object with
  // "modified" the boolean true and a "payload" member replaces the payload with that member
  // (null included); every other answer changes nothing. With no interceptor for the hook the
  // payload comes back unchanged and nothing is sent.
  //
  // Fails with the first failing request's error, unchanged (the extension's own error, or the
  // router's: not connected, queue closed, timed out); later interceptors are not called and
  // the changes made so far are lost. Never suspends: `walk_hook` without a stop test. Waits for
  // each answer in turn; any thread.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> invoke_hook(
      agent_proto::InterceptorHook hook, agent_proto::Json payload) const;

 private:
  registry::Registry registry_;
  router::Router router_;
};

}  // namespace agent_runtime::interceptors
