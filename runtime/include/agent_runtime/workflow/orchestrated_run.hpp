#pragma once

// Runs planned by an orchestrator: a run request that names an orchestrator (or names none while
// exactly one is registered) leaves the choice of workers to that orchestrator's model. The model
// is shown the registered workers and teams and the request's input, and must call the one tool
// "submit_dag"; the call's input is the plan, which is read with the run request's own readers
// (labelled "submit_dag"), prepared under the run id the request fixed before planning, and run
// like any other run. A durable planned run stores its plan beside the request, so that a resume
// runs what was planned instead of planning again. Every planning failure is an
// ORCHESTRATOR_PLAN_ERROR naming the orchestrator and the reason; a plan that fails is never run.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/task.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/capability/orchestrator_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/workflow/prepared_execution.hpp"
#include "agent_runtime/workflow/run_request.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::workflow {

// The reasons of the planning failures made here, exactly as messages and details give them.
inline constexpr std::string_view kLlmCallFailedReason = "LLM call failed";
inline constexpr std::string_view kPlanSourceInvalidReason = "submit_dag input failed validation";
inline constexpr std::string_view kPlanOptionsInvalidReason = "submit_dag options invalid";
inline constexpr std::string_view kPlannedGraphInvalidReason = "planned DAG validation failed";
inline constexpr std::string_view kNeverPlannedReason = "submission was never planned";

// wrap_plan_error()
//
// ORCHESTRATOR_PLAN_ERROR "Orchestrator '{orchestrator}' plan failed: {reason}: {error's
// message}", not retryable, no partial output, details {"cause": `error` as JSON,
// "orchestrator", "reason"}. Pure.
[[nodiscard]] agent_proto::FrameworkError wrap_plan_error(std::string_view orchestrator, std::string_view reason,
                                                          const agent_proto::FrameworkError& error);

// dispatch_orchestrator()
//
// The plan of the orchestrator `declaration` for `input`: the settings from the declaration and its
// `[orchestrators.<name>]` entry (`resolve_orchestrator_settings`), the orchestrator's prompt
// (`read_system_prompt`, on the server's blocking pool), then one call of the completion pipeline
// (`complete_llm`, with an empty budget scope) of the settings' model with the system prompt
// `assemble_system_prompt(kOrchestratorPreamble, prompt, registry snapshot)` (assembled on the
// server's CPU pool), one user message
// (a text input as it is, any other input as JSON indented by two spaces, null as "null"), the
// settings' sampling options, endpoint and credentials, and the one tool "submit_dag". The answer
// is the validated input of its "submit_dag" call (`parse_plan_tool_call`).
// Errors, all ORCHESTRATOR_PLAN_ERROR: those of the settings, of the prompt and of the plan
// parsing, unchanged; a failed model call as `wrap_plan_error` with kLlmCallFailedReason. The
// model call's span opens under `parent` (the span of the request that asked for the run).
// `server` must not be null. Waits for the prompt file and the model; holds no lock meanwhile.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> dispatch_orchestrator(
    std::shared_ptr<const server::RuntimeServer> server, agent_proto::OrchestratorDeclaration declaration,
    agent_proto::Json input, agent_log::SpanContext parent);

// Whether `options` set nothing at all: no overrides, loop configurations or skip policies, no
// time limit and no parallelism limit. Pure.
[[nodiscard]] bool sets_nothing(const DagRunOptions& options);

// prep_planned_submission()
//
// The prepared execution of `plan` (an answer of `dispatch_orchestrator`, or a stored one) for
// the run `run_id`: its source (`parse_submission_source` labelled "submit_dag"), its input ({}
// when absent or null; the request's own input is not used), and its options, unless
// `request_options` set anything, in which case those are used instead (the two are never
// merged). Errors, each `wrap_plan_error` with `orchestrator`: kPlanSourceInvalidReason (the
// source reader's error), kPlanOptionsInvalidReason (the options reader's error),
// kPlannedGraphInvalidReason (the preparation's error, such as WORKER_NOT_FOUND). Nothing is
// entered into the live-run table. `server` must not be null. Never waits.
[[nodiscard]] std::expected<PreparedExecution, agent_proto::FrameworkError> prep_planned_submission(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, std::string_view orchestrator,
    const agent_proto::Json& plan, const DagRunOptions& request_options);

// The submission record of a planned "workflow.run": `submission_record(params)` with the member
// "plan": {"orchestrator": `orchestrator`, "submit_dag": `plan`}. Pure.
[[nodiscard]] agent_proto::Json planned_submission_record(const agent_proto::Json& params, std::string_view orchestrator,
                                                          const agent_proto::Json& plan);

// The plan stored in a submission record.
struct StoredPlan {
  std::string orchestrator;
  agent_proto::Json submit_dag;
};

// The plan of the stored submission `submission`: none when it has no "plan" member (or it is
// null); the plan when "plan" is an object with a text "orchestrator" and a "submit_dag" member.
// Error: INTERNAL_ERROR "submission plan must be an object with an 'orchestrator' string and a
// 'submit_dag' value" for any other "plan". Pure.
[[nodiscard]] std::expected<std::optional<StoredPlan>, agent_proto::FrameworkError> stored_plan(
    const agent_proto::Json& submission);

}  // namespace agent_runtime::workflow
