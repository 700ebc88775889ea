/*
 * Runs a script tool and turns the run into a ScriptRunResult. run_script_tool chooses the path. A
 * tool with a stored manifest goes to the sandbox backend whatever the mode. Without a manifest,
 * enforce mode refuses the run and counts the denial, and any other mode runs the script
 * unconfined. Both paths build a SpawnRequest with the skill scope, the sandbox_script_ms limit,
 * the JSON-dumped arguments on standard input and the server's child pool and start counter. Each
 * path then hands the output to finish.
 */
#include "agent_runtime/script_tools/script_run.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_async/timer_duration.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/observability/metrics.hpp"
#include "agent_runtime/script_tools/script_tool_access.hpp"
#include "agent_runtime/script_tools/script_tool_tables.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_sandbox/backend/policy_checks.hpp"
#include "agent_sandbox/backend/unrestricted_backend.hpp"
#include "agent_sandbox/process/child_launch.hpp"
#include "agent_sandbox/sandbox_errors.hpp"
#include "script_tools/script_environment.hpp"
#include "script_tools/script_output.hpp"

namespace agent_runtime::script_tools {

namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_sandbox::policy::ResolvedScope;
using agent_sandbox::policy::SandboxMode;

constexpr std::string_view kExec = "exec";

// The script's path as it appears in messages.
std::string path_text(const std::filesystem::path& path) { return agent_proto::text::to_utf8_lossy(path.native()); }

// The time limit of a script run: [timeouts] `sandbox_script_ms`, saturated as a timer's.
std::chrono::nanoseconds script_time_limit(const server::RuntimeServer& server) {
  return agent_async::timer_ms(server.config().timeouts.sandbox_script_ms);
}

// Counts a refusal or backend error of a run made in `scope` (a scope label).
void count_denial(const server::RuntimeServer& server, std::string_view capability, const std::string& scope,
                  FrameworkErrorCode code) {
  observability::record_sandbox_denial(server.metrics(), capability, scope, agent_proto::camel_case_name(code));
}

// The refusal of a script whose skill may not run programs, counted.
FrameworkError refuse_undeclared(const server::RuntimeServer& server, const std::string& scope,
                                 const std::filesystem::path& path) {
  count_denial(server, kExec, scope, FrameworkErrorCode::SandboxUndeclared);
  return agent_sandbox::err_undeclared(kExec, path_text(path));
}

// The result of a run that ended: `status` (the text of a failing status) is set when the script
// failed; otherwise a cut stream fails the call and standard output becomes the result.
ScriptRunResult finish(const std::string& script, const agent_sandbox::SandboxedOutput& output,
                       std::optional<std::string> status) {
  // The failing status is checked first, so a failing script whose output was cut still reports
  // its status and standard error rather than the size error.
  if (status) return std::unexpected(exited_with_status(script, *status, output.stderr_bytes));
  if (output.stdout_truncated || output.stderr_truncated) return std::unexpected(output_exceeded(script));
  return script_result(output.stdout_bytes);
}

// `prefix` removed from the front of `message`, or none when it is not there.
std::optional<std::string> after_prefix(const std::string& message, std::string_view prefix) {
  if (!std::string_view(message).starts_with(prefix)) return std::nullopt;
  // For the message "wait_with_output failed: broken pipe" and that prefix, this returns "broken
  // pipe".
  return message.substr(prefix.size());
}

// The unconfined runner's start and collection failures in the words of a script run; its time
// limit error as it stands.
FrameworkError direct_run_error(FrameworkError error, const std::string& script) {
  // Errors with other codes, and ToolExecutionError messages matching neither prefix, pass through
  // unchanged.
  if (error.code != FrameworkErrorCode::ToolExecutionError) return error;
  // This matches only when the runner's message begins with exactly the script text that path_text
  // produced.
  if (auto reason = after_prefix(error.message, "Failed to spawn '" + script + "': ")) {
    return FrameworkError(FrameworkErrorCode::ToolExecutionError,
                          "Failed to spawn script '" + script + "': " + *reason);
  }
  if (auto reason = after_prefix(error.message, "wait_with_output failed: ")) {
    return FrameworkError(FrameworkErrorCode::ToolExecutionError, "Script wait failed: " + *reason);
  }
  return error;
}

// Runs `path` unconfined with the runtime's environment less its secrets.
agent_async::Task<ScriptRunResult> run_directly(std::shared_ptr<const server::RuntimeServer> server,
                                                std::string tool_name, std::filesystem::path path, Json arguments) {
  agent_sandbox::SpawnRequest request;
  // The scope is the skill part of the tool name, so "pdf.extract.sh" runs in the "skill" scope
  // for "pdf".
  request.scope = ResolvedScope("skill", skill_part(tool_name));
  request.timeout = script_time_limit(*server);
  // The environment is read again on every run, and only the names that pass the secret filter go
  // into the policy's env list.
  request.policy.effective.env = passed_variable_names(server->config(), agent_sandbox::process::server_environment());
  request.program = std::move(path);
  request.stdin_bytes = agent_proto::json::dump(arguments);
  // run_directly is reached only from run_script_tool after its enforce check, so this mode is
  // never enforce.
  request.mode = server->sandbox_config()->mode;
  request.child_pool = server->blocking();
  request.child_starts = server->child_starts();
  // The path is read back from request.program because path has already been moved into it.
  const std::string script = path_text(request.program);

  auto output = co_await agent_sandbox::backend::run_unrestricted(request);
  if (!output) co_return std::unexpected(direct_run_error(std::move(output).error(), script));
  std::optional<std::string> status;
  // With no exit code, status is "None". With exit code 3, it is "Some(3)". Exit code 0 leaves
  // status unset, and standard output becomes the result.
  if (!output->exit_code) {
    status = "None";
  } else if (*output->exit_code != 0) {
    status = "Some(" + std::to_string(*output->exit_code) + ")";
  }
  co_return finish(script, *output, std::move(status));
}

}  // namespace

agent_async::Task<ScriptRunResult> run_script_tool(std::shared_ptr<const server::RuntimeServer> server,
                                                   std::string tool_name, std::filesystem::path path, Json arguments) {
  // The manifest alone decides confinement: a tool registered with capabilities is always
  // sandboxed, even outside enforce mode.
  std::optional<agent_proto::Sandbox> manifest = script_tool_manifest(*server, tool_name);
  if (manifest) {
    co_return co_await run_script_tool_sandboxed(std::move(server), std::move(tool_name), std::move(path),
                                                 std::move(*manifest), std::move(arguments));
  }
  if (server->sandbox_config()->mode == SandboxMode::enforce) {
    // The scope label is built the same way as in the sandboxed run, so denials of both kinds are
    // counted under the same label.
    const std::string scope = ResolvedScope("skill", skill_part(tool_name)).label();
    co_return std::unexpected(refuse_undeclared(*server, scope, path));
  }
  co_return co_await run_directly(std::move(server), std::move(tool_name), std::move(path), std::move(arguments));
}

agent_async::Task<ScriptRunResult> run_script_tool_sandboxed(std::shared_ptr<const server::RuntimeServer> server,
                                                             std::string tool_name, std::filesystem::path path,
                                                             agent_proto::Sandbox manifest, Json arguments) {
  const std::vector<ResolvedScope> scopes = {ResolvedScope("skill", skill_part(tool_name))};
  const std::string scope = scopes.front().label();
  auto policy = agent_sandbox::policy::PolicyResolver::resolve(*server->sandbox_config(), manifest, scopes,
                                                               std::nullopt, std::nullopt);
  if (!policy) co_return std::unexpected(std::move(policy).error());
  // A policy with no exec entries is refused only under enforce. In other modes it still spawns,
  // and the backend decides.
  if (policy->effective.exec.empty() && policy->mode == SandboxMode::enforce) {
    co_return std::unexpected(refuse_undeclared(*server, scope, path));
  }

  agent_sandbox::SpawnRequest request;
  request.scope = scopes.front();
  request.timeout = script_time_limit(*server);
  request.mode = policy->mode;
  request.policy = std::move(*policy);
  request.program = std::move(path);
  request.stdin_bytes = agent_proto::json::dump(arguments);
  request.child_pool = server->blocking();
  request.child_starts = server->child_starts();
  const std::string script = path_text(request.program);

  auto output = co_await server->sandbox_backend()->spawn(std::move(request));
  if (!output) {
    const FrameworkError& error = output.error();
    // Every backend failure is counted as a denial, under the capability that code_to_capability
    // derives from the error.
    observability::record_sandbox_denial(server->metrics(), agent_sandbox::backend::code_to_capability(error), scope,
                                         agent_proto::camel_case_name(error.code));
    co_return std::unexpected(std::move(output).error());
  }
  std::optional<std::string> status;
  // Here a failing status is the bare number, such as "3", unlike "Some(3)" on the direct path. A
  // missing exit code sets no status, so that run is treated as a success.
  if (output->exit_code && *output->exit_code != 0) status = std::to_string(*output->exit_code);
  co_return finish(script, *output, std::move(status));
}

}  // namespace agent_runtime::script_tools
