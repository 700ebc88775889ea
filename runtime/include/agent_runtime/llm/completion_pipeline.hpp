#pragma once

// The completion pipeline: the one road of every model call the runtime makes, for "llm.complete"
// and for the orchestrator's planning call alike. In order it chooses the route to a provider (a
// named endpoint, which this runtime cannot resolve; the caller's inline credentials; or the
// configured provider registry), gives the call the tools and skills of the worker its budget
// scope names, gathers context from the context providers, lets interceptors see or rewrite the
// context before the call, checks the budget, calls the provider, prices and records the usage,
// lets interceptors see or rewrite the answer, and charges the budget. It keeps nothing between
// calls; the skills it activates stay active, and the inline providers it builds stay cached.
//
// Each call runs on its caller's task and holds no lock across an extension round trip or the
// provider call, so any number of calls run at once. Nothing is reserved before a provider call:
// calls are charged after their answer, and each learns of a crossed limit from its own charge.

#include <expected>
#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/completion_response.hpp"
#include "agent_proto/types/context.hpp"
#include "agent_providers/completion_options.hpp"
#include "agent_runtime/budget_store/budget_scope.hpp"
#include "agent_runtime/interceptors/gathered_context.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::llm {

// complete_llm()
//
// One completion of `model` for `context` with `options`, made on behalf of `scope`, through the
// server's components. The steps, each stopping the call with its error:
//  1. `options.endpoint_name` set: fails with `missing_resolver_error` of that name (this runtime
//     resolves no named endpoint).
//  2. `options` carrying `api_key` with `base_url` or `provider`: the inline route
//     (inline_route.hpp), whose refusal or builder error is returned. Otherwise the registry
//     route, and the options handed on lose `base_url` and `provider`: they only ever choose the
//     caller's own inline provider, never where the operator's key goes.
//  3. The worker named by `scope.worker_name`, when registered: its `tools_required` that are
//     registered become the call's tools when `options.tools` is empty; its `skills_required`,
//     then, with [skills] `auto_activate`, the skills `find_relevant_skills` finds for the
//     context's text (at most [skills] `max_activated` activated), are activated and their bodies
//     put before the system prompt ("skills_injected"). Failed activations are skipped.
//  4. The context providers, when any is declared, are asked with {"context", "dag_id", "model",
//     "worker_name"}; a failure counts as nothing gathered; what they give is merged by
//     `apply_gathered` ("context_providers_injected").
//  5. "on_context_mutation" when something was injected, then "on_compaction" when [compaction]
//     `auto_trigger_threshold_tokens` is set and the context's estimate reaches it: a returned
//     "after" that reads as a context replaces the working one. A hook's error fails the call.
//  6. "before_model_call" with the tracker's cumulative usage: a returned "context" must read as
//     a context (else PROTO_MALFORMED_MESSAGE "BeforeModelCall interceptor returned invalid
//     context: {reader's text}") and is sent; a returned text "model" replaces the model.
//  7. The budget checks before the call (`check_call_budget`: the per-call limit on the context's
//     estimate plus `max_tokens` or 4096, then the hard limit already reached).
//  8. The provider call: the inline provider, or the registry's route by the model's entry
//     (PROVIDER_MODEL_NOT_FOUND with "available_models", or PROVIDER_ERROR when the model's
//     provider is not registered); the answer's cost is priced from the model's prices. Every
//     error of this step gains the scope in its details (`annotate_scope`).
//  9. The usage recording (`record_model_usage`) under the provider label: the inline kind, or
//     the provider of the model's entry, or "unknown".
// 10. "after_model_call": a returned "response" must read as a `CompletionResponse` (else
//     PROTO_MALFORMED_MESSAGE "AfterModelCall interceptor returned invalid response: {reader's
//     text}") and becomes the answer.
// 11. The charge (`charge_model_call`) of the usage priced at step 8, whatever usage an
//     interceptor wrote into the answer; a crossed limit fails the call after the charge.
// Interceptor hooks with no interceptor declared are skipped without building their payloads.
// No error of the pipeline's own is retryable.
//
// From its route on, the call is the span "model_call" {model (as asked), provider (as step 9
// labels it, for the model as asked), route ("inline" or "registry")} under `parent` (target
// agent_runtime::llm).
//
// `server` must not be null and is held until the call completes. Run it on an io_context; it
// waits for extensions, the budget store and the provider, each in turn.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::CompletionResponse, agent_proto::FrameworkError>>
complete_llm(std::shared_ptr<const server::RuntimeServer> server, std::string model, agent_proto::Context context,
             agent_providers::CompletionOptions options, budget_store::BudgetScope scope, agent_log::SpanContext parent);

// apply_gathered()
//
// `context` with `gathered` merged in: the gathered system texts, joined by two line feeds, after
// the system prompt and two line feeds (or as the system prompt when it is absent or empty); the
// gathered messages that read as a `ContextMessage`, and the gathered texts as user messages of
// one text block, before the context's own messages, in gathered order; other gathered values
// and the gathered skill names are ignored. Cannot fail; pure.
[[nodiscard]] agent_proto::Context apply_gathered(agent_proto::Context context,
                                                  const interceptors::GatheredContext& gathered);

}  // namespace agent_runtime::llm
