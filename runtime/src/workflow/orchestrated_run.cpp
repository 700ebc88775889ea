/*
 * Plans a workflow run with an orchestrator model and turns the resulting plan into a prepared
 * execution. dispatch_orchestrator resolves the orchestrator's settings from its declaration and
 * the server's config entry of the same name. It reads the system prompt, builds the full prompt
 * with a registry snapshot on the CPU pool, and asks the model for a submit_dag tool call, whose
 * parsed plan it returns. prep_planned_submission parses that plan's source, options and input and
 * hands them to prepare_submission_source, wrapping each failure as a plan error that names the
 * orchestrator. planned_submission_record writes the plan into a submission record, and
 * stored_plan reads it back.
 */
#include "agent_runtime/workflow/orchestrated_run.hpp"

#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/budget_store/budget_scope.hpp"
#include "agent_runtime/llm/completion_pipeline.hpp"
#include "agent_runtime/orchestrator/orchestrator_settings.hpp"
#include "agent_runtime/orchestrator/plan.hpp"
#include "agent_runtime/orchestrator/plan_error.hpp"
#include "agent_runtime/orchestrator/registry_snapshot.hpp"
#include "agent_runtime/orchestrator/submit_dag_tool.hpp"
#include "agent_runtime/orchestrator/system_prompt.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/durable_submission.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

constexpr std::string_view kPlanLabel = "submit_dag";

// What the planning model is told about the input: a text as it is, anything else as indented
// JSON.
std::string user_text(const Json& input) {
  return input.is_string() ? input.get<std::string>() : agent_proto::json::dump_indented(input);
}

// Copies each model setting of the resolved orchestrator into fresh options and adds the
// submit_dag tool spec, the call whose arguments parse_plan_tool_call later reads as the plan.
agent_providers::CompletionOptions planning_options(const orchestrator::ResolvedOrchestratorSettings& settings) {
  agent_providers::CompletionOptions options;
  options.temperature = settings.temperature;
  options.max_tokens = settings.max_tokens;
  options.thinking_enabled = settings.thinking_enabled;
  options.stop_sequences = settings.stop_sequences;
  options.endpoint_name = settings.endpoint_name;
  options.api_key = settings.api_key;
  options.base_url = settings.base_url;
  options.provider = settings.provider;
  options.tools.push_back(orchestrator::submit_dag_tool_spec());
  return options;
}

}  // namespace

// The wrapped message reads "<reason>: <cause message>". The cause is also kept whole, encoded as
// JSON under "cause" in the details, so its own code and details survive the wrapping.
FrameworkError wrap_plan_error(std::string_view name, std::string_view reason, const FrameworkError& error) {
  Json extra = Json::object();
  extra["reason"] = std::string(reason);
  extra["cause"] = agent_proto::encoding::to_json(error);
  return orchestrator::plan_error(name, std::string(reason) + ": " + error.message, std::move(extra));
}

agent_async::Task<std::expected<Json, FrameworkError>> dispatch_orchestrator(
    std::shared_ptr<const server::RuntimeServer> server, agent_proto::OrchestratorDeclaration declaration, Json input,
    agent_log::SpanContext parent) {
  const config::OrchestratorMap& entries = server->config().orchestrators;
  const auto entry = entries.find(declaration.name);
  // With no config entry under the declaration's name, the settings are resolved from the
  // declaration alone; a failure there ends the call before any prompt is read.
  auto settings =
      orchestrator::resolve_orchestrator_settings(declaration, entry == entries.end() ? nullptr : &entry->second);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  auto prompt = co_await orchestrator::read_system_prompt(settings->system_prompt, declaration.name, *server->blocking());
  if (!prompt) co_return std::unexpected(std::move(prompt).error());

  agent_proto::Context context;
  // The snapshot copies every worker's and team's schemas and the prompt writes them out, work
  // that grows with the registry: it runs on the CPU pool.
  std::function<void()> assemble = [&] {
    context.system = orchestrator::assemble_system_prompt(orchestrator::kOrchestratorPreamble, *prompt,
                                                          orchestrator::format_registry_snapshot(server->registry()));
  };
  // The job captures context, prompt and server by reference; all three live in this coroutine
  // frame, which stays alive across the await.
  co_await server->cpu()->run(std::move(assemble));
  agent_proto::ContextMessage message;
  message.role = agent_proto::Role::user;
  message.content.emplace_back(agent_proto::ContentBlock::Text{user_text(input)});
  context.messages.push_back(std::move(message));
  agent_providers::CompletionOptions options = planning_options(*settings);
  // A planning call is made on behalf of no run and no worker.
  budget_store::BudgetScope scope;
  // server, the model and context are moved into the call here; afterwards only declaration and
  // response are read.
  auto response = co_await llm::complete_llm(std::move(server), std::move(settings->model), std::move(context),
                                             std::move(options), std::move(scope), std::move(parent));
  // A failed model call becomes a plan error with kLlmCallFailedReason. Otherwise
  // parse_plan_tool_call reads the submit_dag call from the reply's content and reports its own
  // errors under the orchestrator's name.
  if (!response) co_return std::unexpected(wrap_plan_error(declaration.name, kLlmCallFailedReason, response.error()));
  co_return orchestrator::parse_plan_tool_call(response->content, declaration.name);
}

// True only when the caller set no override, loop, skip policy, time limit or parallelism cap.
// parent_span is not looked at, so a caller that passes only a span still counts as setting
// nothing.
bool sets_nothing(const DagRunOptions& options) {
  return options.binding_overrides.empty() && options.node_overrides.empty() && options.loop_configs.empty() &&
         options.skip_policies.empty() && !options.dag_timeout_ms && !options.max_parallel;
}

// Example: a request that sets only max_parallel = 4 runs with the caller's options, dropping
// every option of the plan, its overrides included. A request that sets none of these runs with
// the plan's options, under the caller's span.
std::expected<PreparedExecution, FrameworkError> prep_planned_submission(
    std::shared_ptr<const server::RuntimeServer> server, std::string run_id, std::string_view orchestrator,
    const Json& plan, const DagRunOptions& request_options) {
  auto source = parse_submission_source(plan, kPlanLabel);
  if (!source) return std::unexpected(wrap_plan_error(orchestrator, kPlanSourceInvalidReason, source.error()));
  auto planned_options = parse_dag_run_options(plan);
  if (!planned_options) {
    return std::unexpected(wrap_plan_error(orchestrator, kPlanOptionsInvalidReason, planned_options.error()));
  }
  // The caller's options win whole when it set any; the plan's are never merged into them. The
  // run's span opens under the caller's parent either way.
  planned_options->parent_span = request_options.parent_span;
  const DagRunOptions& options = sets_nothing(request_options) ? *planned_options : request_options;
  Json input = Json::object();
  // The plan's "input" member becomes the run's input; a missing or null member, or a plan that is
  // not an object, leaves an empty object.
  if (plan.is_object()) {
    if (const auto given = plan.find("input"); given != plan.end() && !given->is_null()) input = *given;
  }
  auto prepared = prepare_submission_source(std::move(server), std::move(run_id), *source, std::move(input), options);
  // A graph that fails preparation is reported as a fault of the plan, under
  // kPlannedGraphInvalidReason.
  if (!prepared) return std::unexpected(wrap_plan_error(orchestrator, kPlannedGraphInvalidReason, prepared.error()));
  return prepared;
}

// Adds "plan": {"orchestrator": name, "submit_dag": plan} to the plain submission record, which is
// the shape stored_plan reads back.
Json planned_submission_record(const Json& params, std::string_view orchestrator, const Json& plan) {
  Json record = submission_record(params);
  Json stored = Json::object();
  stored["orchestrator"] = std::string(orchestrator);
  stored["submit_dag"] = plan;
  record["plan"] = std::move(stored);
  return record;
}

// A submission that is not an object, or has no "plan" or a null one, yields no plan. A plan that
// is present but is not an object, lacks a string "orchestrator" or lacks "submit_dag" is an
// internal error. A "submit_dag" member that is null is still accepted, since only its presence is
// checked.
std::expected<std::optional<StoredPlan>, FrameworkError> stored_plan(const Json& submission) {
  if (!submission.is_object()) return std::nullopt;
  const auto plan = submission.find("plan");
  if (plan == submission.end() || plan->is_null()) return std::nullopt;
  if (plan->is_object()) {
    const auto name = plan->find("orchestrator");
    const auto submitted = plan->find("submit_dag");
    if (name != plan->end() && name->is_string() && submitted != plan->end()) {
      return StoredPlan{name->get<std::string>(), *submitted};
    }
  }
  return std::unexpected(FrameworkError(
      FrameworkErrorCode::InternalError,
      "submission plan must be an object with an 'orchestrator' string and a 'submit_dag' value"));
}

}  // namespace agent_runtime::workflow
