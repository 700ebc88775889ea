#pragma once

// Running a script tool when a tool call dispatches to it: the call's arguments go as compact
// JSON to the script's standard input, and its standard output becomes the call's result. A
// script of a skill that declared capabilities runs through the server's sandbox backend under
// the policy resolved for the skill; one without declared capabilities runs directly as a child
// process when the sandbox mode is "audit" or "bypass", and is refused in mode "enforce". Every
// refusal of the sandbox and every error of the backend is counted in
// quelmo_sandbox_denials_total; nothing is logged and nothing retried, and a run changes neither
// script-tool table. No lock is held while a script runs.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/sandbox.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::script_tools {

using ScriptRunResult = std::expected<agent_proto::Json, agent_proto::FrameworkError>;

// run_script_tool()
//
// Runs the script tool `tool_name`, whose script is `path` (the copy the caller took from the
// path table), with `arguments`: when the manifest table holds capabilities for the tool, as
// `run_script_tool_sandboxed`; otherwise, in sandbox mode "audit" or "bypass", directly:
// - the script starts as a child process in a process group of its own, with no arguments, the
//   runtime's working directory and the runtime's environment without its secrets (the
//   variables no child inherits, every provider's `api_key_env`, and names ending in
//   "_API_KEY", "_SECRET", "_TOKEN" or "_PASSWORD", ASCII case ignored); `arguments` is written
//   to its standard input, which is then closed; both output streams are collected;
// - the run is bounded by [timeouts] `sandbox_script_ms`: at the limit the process group is
//   killed and the call fails with TOOL_TIMEOUT "sandboxed call to '{path}' exceeded timeout
//   {whole seconds}s".
// A direct run fails with TOOL_EXECUTION_ERROR "Failed to spawn script '{path}': {system text}"
// when the script cannot start, "Script wait failed: {system text}" when its output cannot be
// collected, "Script '{path}' exited with status {Some(code)|None}: {standard error}" when it
// exits with another code than 0 or is ended by a signal (None), and "Script '{path}' output
// exceeded 16777216 bytes" when it wrote more than that to a stream. In mode "enforce" a tool
// without capabilities is refused: SANDBOX_UNDECLARED (`err_undeclared` for "exec" and the path),
// counted with the labels capability "exec", scope "skill.{skill part}", code
// "SandboxUndeclared". A successful run's result is its standard output decoded as UTF-8
// (invalid bytes replaced) and trimmed: null when empty, the value when it is JSON, else the text.
// Paths in messages are UTF-8 with invalid bytes replaced; standard error is not trimmed and is
// cut to 64 KiB where a character begins. Errors are not retryable. Call from a coroutine on an
// io_context; the child is started on the server's blocking pool, so the caller's thread never
// waits for it to be executed, and is watched on the reactor, holding no thread.
[[nodiscard]] agent_async::Task<ScriptRunResult> run_script_tool(std::shared_ptr<const server::RuntimeServer> server,
                                                                 std::string tool_name, std::filesystem::path path,
                                                                 agent_proto::Json arguments);

// run_script_tool_sandboxed()
//
// Runs the script `path` of the script tool `tool_name` through the server's sandbox backend
// under `manifest`, the capabilities its skill declared: the policy is resolved
// (`PolicyResolver::resolve` over the server's [sandbox] section) with `manifest` as the
// declared capabilities, the one scope ("skill", the tool name's skill part), no principal scope
// and no per-run override; the backend gets a request of that scope, with the time limit
// [timeouts] `sandbox_script_ms`, the effective policy and its mode, the program `path`, no
// arguments, `arguments` as compact JSON on standard input and the server's blocking pool to
// start the child on. Errors:
// - the resolution's error, unchanged and not counted;
// - when the effective exec list is empty in mode "enforce": SANDBOX_UNDECLARED (`err_undeclared`
//   for "exec" and the path), counted with capability "exec", scope "skill.{skill part}", code
//   "SandboxUndeclared"; the backend is not asked;
// - the backend's error (a refusal, an unavailable backend, the time limit, a start failure),
//   unchanged, counted with the capability its details name (one of the five capabilities, else
//   "unknown"), the scope label and the CamelCase name of its code;
// - TOOL_EXECUTION_ERROR "Script '{path}' exited with status {code}: {standard error}" for an
//   exit code other than 0 (a run ended by a signal, without a code, counts as a success);
// - TOOL_EXECUTION_ERROR "Script '{path}' output exceeded 16777216 bytes" when a stream was cut.
// The result as for `run_script_tool`. Call from a coroutine on an io_context.
[[nodiscard]] agent_async::Task<ScriptRunResult> run_script_tool_sandboxed(
    std::shared_ptr<const server::RuntimeServer> server, std::string tool_name, std::filesystem::path path,
    agent_proto::Sandbox manifest, agent_proto::Json arguments);

}  // namespace agent_runtime::script_tools
