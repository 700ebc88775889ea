#pragma once

// Tool calls: "tool.call" runs a tool by name and answers its result. A registered tool is run by
// the extension that declared it; a script tool (a script of an active skill) is run by the
// runtime itself. Every call goes through the same stages: a before-hook whose interceptors may
// observe, rewrite or suspend it, the wait for a human decision when one suspended it, the check
// of its arguments against the providing extension's declared permissions, the dispatch, and an
// after-hook that sees the outcome. Whether a call waits for a person is the interceptors'
// decision alone: a tool's or skill's `requires_approval` is only shown to them. The tool call
// writes no log line of its own.

#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server {

// invoke_tool_checked()
//
// Runs the tool `name` with `arguments` for `caller`, in this order:
// 1. The kind: a name in the script-tool table is a script tool, whose before-hook is
//    "before_skill_call" with the payload {"arguments", "requires_approval" (the flag of the skill
//    named by the part of `name` before its first "."; false for an unknown skill),
//    "script_path" (as UTF-8, invalid bytes replaced), "skill_name": `name`}; any other name is a
//    registered tool, whose before-hook is "before_tool_execution" with {"arguments",
//    "requires_approval" (the tool's declared flag; false for an unknown tool), "tool_name":
//    `name`}. An unknown name is not refused here.
// 2. The before-hook walk, stopped by the first answer that `parse_suspend_outcome` reads as a
//    suspension, whatever the interceptor's mode.
// 3. A suspended call waits for its decision (`HitlCoordinator::await_decision` with the tenant
//    `caller_tenant` gives: the caller's organisation in multi-tenant operation, else the
//    server's default organisation or "default"; extension "runtime"); an approval goes on with
//    the payload as it stood when the call was suspended. The wait is announced on the outbound
//    event bus in that tenant: "approval_required" before it starts, "approval_resolved" with its
//    outcome after it ends (`hitl::announce_approval`; an event the bus refuses is dropped).
// 4. The call name is the payload's "skill_name" (script tool) or "tool_name" (registered tool)
//    when that is a text, else `name`; the call arguments are the payload's "arguments", null
//    when the payload has none (or is not an object).
// 5. When the registry knows permissions for a tool of the call name, the arguments are checked
//    against them (`check_arguments` with TOOL_PERMISSION_DENIED and "tool.{call name}").
// 6. Dispatch: a script tool of the call name is run (`run_script_tool`); else the tool's
//    extension is sent "tool.call" {"arguments", "tool_name"} under the router's default time
//    limit; a name no extension provides fails with TOOL_NOT_FOUND "Tool '{call name}' not found
//    in registry".
// 7. The after-hook "after_tool_execution" over {"result", "tool_name"} after a success, or
//    {"error": {"code": the CamelCase name of the code, "message"}, "tool_name"} after a failure.
//    After a success its error fails the call, and the reply is the returned payload's "result"
//    when it is an object that has one (null included), else the dispatch's result; after a
//    failure the hook's outcome is dropped and the dispatch's error is the answer.
// Errors of the before-hook (an interceptor's request fails, in either mode), of the wait
// (denied, timed out, an approval id issued for another call, a ledger failure) and of the
// argument check end the call before the dispatch, without an after-hook. Nothing is retried.
// The whole call is the span "tool_call" {tool: `name`, kind: "script" or "extension", as step 1
// finds it} under `parent` (target agent_runtime::server).
// `server` must not be null. Call from a coroutine on an io_context; no lock is held while an
// interceptor, the extension, a script or a decision is awaited.
[[nodiscard]] agent_async::Task<MethodResult> invoke_tool_checked(std::shared_ptr<const RuntimeServer> server,
                                                                  auth::Principal caller, std::string name,
                                                                  agent_proto::Json arguments,
                                                                  agent_log::SpanContext parent);

}  // namespace agent_runtime::server

namespace agent_runtime::server::methods {

// "tool.call": `invoke_tool_checked` with the text parameter "tool_name" and "arguments" (any
// JSON value, null included; an empty object when absent), answering its result. Error:
// TOOL_NOT_FOUND "Missing 'tool_name' parameter" when "tool_name" is absent or not a text
// (nothing is asked or run); otherwise those of `invoke_tool_checked`.
[[nodiscard]] agent_async::Task<MethodResult> tool_call(std::shared_ptr<const RuntimeServer> server,
                                                        const agent_proto::Json& params, const auth::Principal& caller,
                                                        const std::string& handle);

}  // namespace agent_runtime::server::methods
