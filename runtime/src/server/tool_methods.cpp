#include "server/tool_methods.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/capability/interceptor_declaration.hpp"
#include "agent_proto/error/framework_error_code.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/hitl/approval_announcement.hpp"
#include "agent_runtime/hitl/approval_events.hpp"
#include "agent_runtime/interceptors/interceptor_chain.hpp"
#include "agent_runtime/interceptors/suspend_for_approval.hpp"
#include "agent_runtime/permissions/check_arguments.hpp"
#include "agent_runtime/script_tools/script_run.hpp"
#include "agent_runtime/script_tools/script_tool_access.hpp"
#include "agent_runtime/script_tools/script_tool_tables.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/request_span.hpp"

namespace agent_runtime::server {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::InterceptorHook;
using agent_proto::Json;

// Named rather than anonymous: the tool call's coroutine frame holds these types.
namespace tool_call_steps {

// The extension id written into the approvals the tool call parks.
constexpr std::string_view kApprovalExtension = "runtime";
// The target of the tool call's span.
constexpr std::string_view kSpanTarget = "agent_runtime::server";

// The before-hook of one call: its hook point, its payload and the payload member that names the
// call.
struct BeforeHook {
  InterceptorHook hook = InterceptorHook::before_tool_execution;
  Json payload;
  std::string_view name_key;
};

// The before-hook of a call of `name`: a script tool's when the script-tool table has the name,
// else a registered tool's. The approval flags are copied out here, before any interceptor runs.
BeforeHook before_hook_of(const RuntimeServer& server, const std::string& name, Json arguments) {
  BeforeHook before;
  before.payload = Json::object();
  if (auto path = script_tools::script_tool_path(server, name)) {
    const auto details = server.skills()->get_details(script_tools::skill_part(name));
    before.hook = InterceptorHook::before_skill_call;
    before.name_key = "skill_name";
    before.payload["requires_approval"] = details && details->requires_approval;
    before.payload["script_path"] = agent_proto::text::to_utf8_lossy(path->native());
  } else {
    before.name_key = "tool_name";
    before.payload["requires_approval"] = server.registry().tool_requires_approval(name);
  }
  before.payload[std::string(before.name_key)] = name;
  before.payload["arguments"] = std::move(arguments);
  return before;
}

// The tenant of an approval the call waits for.
std::string approval_tenant(const RuntimeServer& server, const auth::Principal& caller) {
  const std::string_view fallback = server.default_org_id() ? std::string_view(*server.default_org_id()) : "default";
  // Without a named tenant the caller's tenant is never refused.
  return caller_tenant(server.config().multi_tenant, caller, std::nullopt, fallback).value_or(std::string(fallback));
}

// The wait of a suspended call, announced before it starts ("approval_required", before the
// ledger holds the approval) and after it ends ("approval_resolved", whatever its outcome).
agent_async::Task<std::expected<hitl::ApprovalResolution, FrameworkError>> hold_for_approval(
    std::shared_ptr<const RuntimeServer> server, interceptors::SuspendForApproval suspension, std::string tenant) {
  hitl::ApprovalEvent required = hitl::approval_required_event(suspension, tenant);
  co_await hitl::announce_approval(server->outbound_bus(), std::move(required));
  interceptors::SuspendForApproval waiting = suspension;
  auto decided = co_await server->hitl()->await_decision(std::move(waiting), tenant, std::string(kApprovalExtension));
  hitl::ApprovalEvent resolved = hitl::approval_resolved_event(suspension, std::move(tenant), decided);
  co_await hitl::announce_approval(server->outbound_bus(), std::move(resolved));
  co_return decided;
}

// The after-hook payload of a failed dispatch.
Json failure_payload(const std::string& call_name, const FrameworkError& error) {
  Json described = Json::object();
  described["code"] = std::string(agent_proto::camel_case_name(error.code));
  described["message"] = error.message;
  Json payload = Json::object();
  payload["error"] = std::move(described);
  payload["tool_name"] = call_name;
  return payload;
}

// The dispatch of the call `call_name` with `arguments`: the script tool of that name, else the
// registered tool's extension.
agent_async::Task<MethodResult> dispatch(std::shared_ptr<const RuntimeServer> server, std::string call_name,
                                         Json arguments) {
  if (auto path = script_tools::script_tool_path(*server, call_name)) {
    co_return co_await script_tools::run_script_tool(std::move(server), std::move(call_name), std::move(*path),
                                                     std::move(arguments));
  }
  auto provider = server->registry().get_tool_provider(call_name);
  if (!provider) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::ToolNotFound,
                                             "Tool '" + call_name + "' not found in registry"));
  }
  co_return co_await server->router().dispatch_tool_call(std::move(*provider), std::move(call_name),
                                                         std::move(arguments));
}

}  // namespace tool_call_steps

agent_async::Task<MethodResult> invoke_tool_checked(std::shared_ptr<const RuntimeServer> server,
                                                    auth::Principal caller, std::string name, Json arguments,
                                                    agent_log::SpanContext parent) {
  tool_call_steps::BeforeHook before = tool_call_steps::before_hook_of(*server, name, std::move(arguments));
  const bool script = before.hook == InterceptorHook::before_skill_call;
  const agent_log::Span span =
      agent_log::Span::open(agent_log::Level::info, tool_call_steps::kSpanTarget, "tool_call",
                            {{"tool", name}, {"kind", script ? "script" : "extension"}}, std::move(parent));
  const interceptors::InterceptorChain chain(server->registry(), server->router());
  auto walked = co_await chain.walk_hook(before.hook, std::move(before.payload), &interceptors::parse_suspend_outcome);
  if (!walked) co_return std::unexpected(std::move(walked).error());
  Json payload = std::move(walked->payload);
  if (walked->stopped) {
    std::string tenant = tool_call_steps::approval_tenant(*server, caller);
    auto decided = co_await tool_call_steps::hold_for_approval(server, std::move(*walked->stopped), std::move(tenant));
    if (!decided) co_return std::unexpected(std::move(decided).error());
    payload = std::move(decided->payload);
  }

  std::string call_name = std::move(name);
  Json call_arguments;
  if (payload.is_object()) {
    if (const auto named = payload.find(before.name_key); named != payload.end() && named->is_string()) {
      call_name = named->get<std::string>();
    }
    if (const auto given = payload.find("arguments"); given != payload.end()) call_arguments = std::move(*given);
  }

  if (auto permissions = server->registry().permissions_for_tool(call_name)) {
    auto allowed = permissions::check_arguments(call_arguments, *permissions, FrameworkErrorCode::ToolPermissionDenied,
                                                "tool." + call_name);
    if (!allowed) co_return std::unexpected(std::move(allowed).error());
  }

  auto dispatched = co_await tool_call_steps::dispatch(server, call_name, std::move(call_arguments));
  if (!dispatched) {
    // The after-hook sees the failure; whatever it answers, the call fails with the dispatch's error.
    auto ignored = co_await chain.invoke_hook(InterceptorHook::after_tool_execution,
                                              tool_call_steps::failure_payload(call_name, dispatched.error()));
    static_cast<void>(ignored);
    co_return std::unexpected(std::move(dispatched).error());
  }
  Json after = Json::object();
  after["result"] = *dispatched;
  after["tool_name"] = std::move(call_name);
  auto seen = co_await chain.invoke_hook(InterceptorHook::after_tool_execution, std::move(after));
  if (!seen) co_return std::unexpected(std::move(seen).error());
  if (seen->is_object()) {
    if (const auto result = seen->find("result"); result != seen->end()) co_return std::move(*result);
  }
  co_return std::move(*dispatched);
}

}  // namespace agent_runtime::server

namespace agent_runtime::server::methods {

agent_async::Task<MethodResult> tool_call(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                          const auth::Principal& caller, const std::string& /*handle*/) {
  const RequestParams reader(params);
  const auto name = reader.text("tool_name");
  if (!name) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::ToolNotFound, "Missing 'tool_name' parameter"));
  }
  const Json* given = reader.value("arguments");
  Json arguments = given != nullptr ? *given : Json::object();
  co_return co_await invoke_tool_checked(std::move(server), caller, std::string(*name), std::move(arguments),
                                         request_span(params));
}

}  // namespace agent_runtime::server::methods
