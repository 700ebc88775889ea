/*
 * Runs one model completion through the runtime. complete_llm chooses a route, which is either an
 * inline provider built from the caller's credentials or the registry, and opens a span.
 * prepare_context then injects worker tools and skills, gathers provider context, and runs the
 * mutation, compaction and before-call interceptor hooks. The call's budget is checked against an
 * estimate before the provider is called; then usage is recorded, the after-call hook may rewrite
 * the response, and the priced usage is charged. Every step mutates one shared pipeline::Call in
 * place, and any hook or budget error ends the call.
 */
#include "agent_runtime/llm/completion_pipeline.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/capability/interceptor_declaration.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/text/white_space.hpp"
#include "agent_runtime/interceptors/context_provider_chain.hpp"
#include "agent_runtime/interceptors/interceptor_chain.hpp"
#include "agent_runtime/llm/context_tokens.hpp"
#include "agent_runtime/llm/inline_route.hpp"
#include "agent_runtime/llm/model_call_budget.hpp"
#include "agent_runtime/llm_endpoints/missing_resolver_error.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/skills_state/skill_activation.hpp"
#include "agent_skills/loader/auto_activation.hpp"

namespace agent_runtime::llm {

using agent_proto::CompletionResponse;
using agent_proto::Context;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::InterceptorHook;
using agent_proto::Json;
using agent_providers::CompletionOptions;
using budget_store::BudgetScope;

using CompletionResult = std::expected<CompletionResponse, FrameworkError>;
using StepResult = std::expected<void, FrameworkError>;

// The state one call carries from step to step. Named outside an anonymous namespace: coroutine
// frames hold it.
namespace pipeline {

constexpr std::string_view kCallSpanTarget = "agent_runtime::llm";
// Kinds recorded in Call::kinds for the on_context_mutation hook; the first one recorded is also
// sent as its single "kind".
constexpr std::string_view kSkillsInjected = "skills_injected";
constexpr std::string_view kContextProvidersInjected = "context_providers_injected";

// complete_llm fills model and final_model with the same requested model. Only before_call_hook
// changes final_model. The provider call, the budget check and usage recording use final_model,
// while the span and the hooks before the call report model.
struct Call {
  std::shared_ptr<const server::RuntimeServer> server;
  interceptors::InterceptorChain chain;
  // The model after endpoint resolution, and the one a before-call interceptor may substitute.
  std::string model;
  std::string final_model;
  Context context;
  CompletionOptions options;
  // Passed to every hook as JSON, to the budget check and charge, and attached to provider errors.
  BudgetScope scope;
  // What was put into the context, in order.
  std::vector<std::string> kinds{};
  // The inline route's provider and kind; no provider on the registry route.
  std::shared_ptr<const agent_providers::Provider> inline_provider{};
  std::string inline_kind{};
};

// Hooks with no matching interceptor are skipped before their payload is built, so undeclared
// hooks cost no JSON encoding and no usage lookup.
bool declared(const Call& call, InterceptorHook hook) { return !call.chain.matching(hook).empty(); }

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The system prompt followed by a blank and the text of every text block of every message.
std::string keyword_text(const Context& context) {
  // An absent system prompt starts the text empty, so it then begins with a blank: system "A" and
  // one text block "b" give "A b", and no system gives " b".
  std::string text = context.system.value_or(std::string());
  for (const agent_proto::ContextMessage& message : context.messages) {
    for (const agent_proto::ContentBlock& block : message.content) {
      if (const auto* written = std::get_if<agent_proto::ContentBlock::Text>(&block)) {
        text += ' ';
        text += written->text;
      }
    }
  }
  return text;
}

bool is_blank(const std::optional<std::string>& text) { return !text || text->empty(); }

// Activates `name` and appends its body and two line feeds to `skills`; true when it did.
agent_async::Task<bool> append_skill(std::shared_ptr<const server::RuntimeServer> server, std::string name,
                                     std::string& skills) {
  auto body = co_await skills_state::activate_skill(std::move(server), std::move(name));
  // A skill that cannot be activated adds nothing, not even the separator.
  if (!body) co_return false;
  skills += *body;
  skills += "\n\n";
  co_return true;
}

// The worker's tools, its required skills and the skills its context points to.
agent_async::Task<void> inject_worker(Call& call) {
  // Only a call scoped to a worker that the registry knows gets anything injected; otherwise the
  // context and options are left alone.
  if (!call.scope.worker_name) co_return;
  const registry::Registry& registry = call.server->registry();
  const auto worker = registry.get_worker(*call.scope.worker_name);
  if (!worker) co_return;
  // Tools the caller passed take precedence: the worker's tools are added only when the call has
  // none, and required tools missing from the registry are skipped.
  if (call.options.tools.empty()) {
    for (const std::string& name : worker->tools_required) {
      auto tool = registry.get_tool(name);
      if (!tool) continue;
      call.options.tools.push_back(
          agent_providers::ToolSpec{std::move(tool->name), std::move(tool->description), std::move(tool->parameters)});
    }
  }
  std::string skills;
  // Required skills are tried whether or not they activate, and they never count toward
  // max_activated.
  for (const std::string& name : worker->skills_required) {
    const bool appended = co_await append_skill(call.server, name, skills);
    static_cast<void>(appended);
  }
  const config::SkillsConfig& settings = call.server->config().skills;
  if (settings.auto_activate) {
    agent_skills::loader::AutoActivationContext keywords =
        agent_skills::loader::AutoActivationContext{}.with_keywords(keyword_text(call.context));
    std::vector<std::string> candidates = agent_skills::loader::find_relevant_skills(*call.server->skills(), keywords);
    std::uint64_t activated = 0;
    for (std::string& name : candidates) {
      // Only auto skills that activate count toward the limit. With max_activated 2 and candidates
      // A, which fails, then B, C and D, the loop adds B and C and stops before D.
      if (activated >= settings.max_activated) break;
      const bool appended = co_await append_skill(call.server, std::move(name), skills);
      if (appended) ++activated;
    }
  }
  if (skills.empty()) co_return;
  // Skills come first, before the prompt the caller wrote.
  std::string text(agent_proto::text::trim_white_space_end(skills));
  if (!is_blank(call.context.system)) text += "\n\n" + *call.context.system;
  call.context.system = std::move(text);
  call.kinds.emplace_back(kSkillsInjected);
}

// Skipped entirely when no context provider is registered; otherwise sends worker, DAG, model and
// the current context as one JSON request.
agent_async::Task<void> gather_context(Call& call) {
  const interceptors::ContextProviderChain providers(call.server->registry(), call.server->router());
  if (providers.providers().empty()) co_return;
  Json request = Json::object();
  request["worker_name"] = text_or_null(call.scope.worker_name);
  request["dag_id"] = text_or_null(call.scope.dag_id);
  request["model"] = call.model;
  request["context"] = agent_proto::encoding::to_json(call.context);
  auto gathered = co_await providers.gather(std::move(request));
  // A failing provider does not fail the call: it goes on as if nothing was gathered.
  if (!gathered) co_return;
  // Measured before apply_gathered. The kind is recorded when any of the three lists is non-empty,
  // even if none of the gathered messages parses.
  const bool any = !gathered->system_parts.empty() || !gathered->messages.empty() || !gathered->skills.empty();
  call.context = apply_gathered(std::move(call.context), *gathered);
  if (any) call.kinds.emplace_back(kContextProvidersInjected);
}

// Replaces the working context by the hook's "after" when that reads as a context.
void adopt_after(Call& call, const Json& returned) {
  // A non-object answer, a missing "after", or an "after" that does not parse as a Context all
  // leave the working context unchanged without an error.
  if (!returned.is_object()) return;
  const auto after = returned.find("after");
  if (after == returned.end()) return;
  auto context = agent_proto::encoding::from_json<Context>(*after);
  if (context) call.context = std::move(*context);
}

agent_async::Task<StepResult> mutation_hook(Call& call, std::optional<Context> snapshot) {
  // A snapshot exists only when prepare_context found an on_context_mutation interceptor, and it
  // holds the context from before any injection. The hook therefore runs only when something was
  // injected and someone listens.
  if (call.kinds.empty() || !snapshot) co_return StepResult{};
  Json payload = Json::object();
  payload["kind"] = call.kinds.front();
  payload["kinds"] = call.kinds;
  payload["model"] = call.model;
  payload["scope"] = budget_store::scope_to_json(call.scope);
  payload["before"] = agent_proto::encoding::to_json(*snapshot);
  payload["after"] = agent_proto::encoding::to_json(call.context);
  auto returned = co_await call.chain.invoke_hook(InterceptorHook::on_context_mutation, std::move(payload));
  if (!returned) co_return std::unexpected(std::move(returned).error());
  adopt_after(call, *returned);
  co_return StepResult{};
}

agent_async::Task<StepResult> compaction_hook(Call& call) {
  const std::uint32_t threshold = call.server->config().compaction.auto_trigger_threshold_tokens;
  // A threshold of zero turns automatic compaction off.
  if (threshold == 0) co_return StepResult{};
  const std::uint64_t current = estimate_context_tokens(call.context);
  // The hook fires once the estimate reaches the threshold: with threshold 1000, an estimate of
  // 1000 fires it and 999 does not.
  if (current < threshold || !declared(call, InterceptorHook::on_compaction)) co_return StepResult{};
  const Json context = agent_proto::encoding::to_json(call.context);
  Json payload = Json::object();
  payload["trigger"] = "auto_size";
  payload["scope"] = budget_store::scope_to_json(call.scope);
  payload["before"] = context;
  // "after" starts equal to "before"; an interceptor compacts by returning a different "after",
  // which adopt_after takes when it parses.
  payload["after"] = context;
  payload["threshold_tokens"] = threshold;
  payload["current_tokens"] = current;
  auto returned = co_await call.chain.invoke_hook(InterceptorHook::on_compaction, std::move(payload));
  if (!returned) co_return std::unexpected(std::move(returned).error());
  adopt_after(call, *returned);
  co_return StepResult{};
}

agent_async::Task<StepResult> before_call_hook(Call& call) {
  if (!declared(call, InterceptorHook::before_model_call)) co_return StepResult{};
  // Cumulative usage is only fetched once an interceptor is known to want it.
  const agent_proto::UsageStats cumulative = co_await call.server->budget().cumulative_usage();
  Json usage = Json::object();
  usage["tokens_in"] = cumulative.tokens_in;
  usage["tokens_out"] = cumulative.tokens_out;
  usage["cost_usd"] = agent_proto::encoding::to_json(cumulative.cost_usd);
  Json payload = Json::object();
  payload["model"] = call.model;
  payload["context"] = agent_proto::encoding::to_json(call.context);
  payload["scope"] = budget_store::scope_to_json(call.scope);
  payload["cumulative_usage"] = std::move(usage);
  auto returned = co_await call.chain.invoke_hook(InterceptorHook::before_model_call, std::move(payload));
  if (!returned) co_return std::unexpected(std::move(returned).error());
  if (!returned->is_object()) co_return StepResult{};
  // A returned context replaces the working one outright; unlike adopt_after, one that fails to
  // parse fails the whole call.
  if (const auto context = returned->find("context"); context != returned->end()) {
    auto read = agent_proto::encoding::from_json<Context>(*context);
    if (!read) {
      co_return std::unexpected(FrameworkError(FrameworkErrorCode::ProtoMalformedMessage,
                                               "BeforeModelCall interceptor returned invalid context: " +
                                                   read.error().text()));
    }
    call.context = std::move(*read);
  }
  // A string "model" switches the model that is called, budget-checked and recorded; the span
  // opened earlier keeps the original name.
  if (const auto model = returned->find("model"); model != returned->end() && model->is_string()) {
    call.final_model = model->get<std::string>();
  }
  co_return StepResult{};
}

// Inline calls report the kind chosen for them. Registry calls report the provider of
// final_model's registry entry, or "unknown" when there is none.
std::string provider_label(const Call& call) {
  if (call.inline_provider) return call.inline_kind;
  const agent_proto::ModelDef* entry = call.server->providers()->get_model(call.final_model);
  return entry != nullptr ? entry->provider : std::string("unknown");
}

// The call's span, once its route is chosen: "model_call" {model, provider, route} under `parent`.
agent_log::Span open_call_span(const Call& call, agent_log::SpanContext parent) {
  const std::string provider = provider_label(call);
  return agent_log::Span::open(agent_log::Level::info, kCallSpanTarget, "model_call",
                               {{"model", call.model},
                                {"provider", provider},
                                {"route", call.inline_provider ? "inline" : "registry"}},
                               std::move(parent));
}

agent_async::Task<CompletionResult> call_provider(Call& call) {
  const agent_providers::registry::ProviderRegistry& providers = *call.server->providers();
  CompletionResult answer;
  // The context and options are moved into the provider here, so no later step may read
  // call.context or call.options.
  if (call.inline_provider) {
    answer = co_await providers.complete_via(call.inline_provider, call.final_model, std::move(call.context),
                                             std::move(call.options));
  } else {
    answer = co_await providers.complete(call.final_model, std::move(call.context), std::move(call.options));
  }
  // Provider failures carry the budget scope, so the error names the worker or DAG it came from.
  if (!answer) co_return std::unexpected(annotate_scope(std::move(answer).error(), call.scope));
  co_return answer;
}

agent_async::Task<CompletionResult> after_call_hook(const Call& call, std::string provider,
                                                    CompletionResponse response) {
  // Takes the call as const: this hook can only replace the response, never the context or model.
  if (!declared(call, InterceptorHook::after_model_call)) co_return response;
  Json payload = Json::object();
  payload["model"] = call.final_model;
  payload["provider"] = std::move(provider);
  payload["usage"] = agent_proto::encoding::to_json(response.usage);
  payload["cost_usd"] = agent_proto::encoding::to_json(response.usage.cost_usd);
  payload["scope"] = budget_store::scope_to_json(call.scope);
  payload["response"] = agent_proto::encoding::to_json(response);
  auto returned = co_await call.chain.invoke_hook(InterceptorHook::after_model_call, std::move(payload));
  if (!returned) co_return std::unexpected(std::move(returned).error());
  if (!returned->is_object()) co_return response;
  const auto rewritten = returned->find("response");
  // Without a "response" member the provider's answer passes through unchanged, as it does for a
  // non-object answer.
  if (rewritten == returned->end()) co_return response;
  auto read = agent_proto::encoding::from_json<CompletionResponse>(*rewritten);
  if (!read) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::ProtoMalformedMessage,
                                             "AfterModelCall interceptor returned invalid response: " +
                                                 read.error().text()));
  }
  co_return std::move(*read);
}

// Chooses the route: the inline provider of the caller's credentials, or the registry.
StepResult choose_route(Call& call) {
  // Naming an endpoint fails here with the missing-resolver error, before the inline route is
  // considered.
  if (call.options.endpoint_name) {
    return std::unexpected(llm_endpoints::missing_resolver_error(*call.options.endpoint_name));
  }
  // Taken only when the caller gives an API key with a base URL or provider kind, as
  // selects_inline_route decides.
  if (selects_inline_route(call.options)) {
    auto route = inline_route(*call.server, call.options, call.model);
    if (!route) return std::unexpected(std::move(route).error());
    call.inline_provider = std::move(route->provider);
    call.inline_kind = std::move(route->kind);
    return {};
  }
  // A caller's address or provider kind never steers a configured provider: only its own
  // inline credentials may go where it says.
  call.options.base_url.reset();
  call.options.provider.reset();
  return {};
}

// The steps from the route to the context about to be sent.
agent_async::Task<StepResult> prepare_context(Call& call) {
  std::optional<Context> snapshot;
  // The copy is taken before any injection, and only when a mutation interceptor will receive it.
  if (declared(call, InterceptorHook::on_context_mutation)) snapshot = call.context;
  // Worker skills go before the caller's system prompt and gathered parts after it, so this order
  // sets the layout every later hook sees.
  co_await inject_worker(call);
  co_await gather_context(call);
  auto mutated = co_await mutation_hook(call, std::move(snapshot));
  // Each step stops the pipeline on error. Compaction and the before-call hook see the context as
  // the mutation hook left it.
  if (!mutated) co_return mutated;
  auto compacted = co_await compaction_hook(call);
  if (!compacted) co_return compacted;
  co_return co_await before_call_hook(call);
}

}  // namespace pipeline

agent_async::Task<CompletionResult> complete_llm(std::shared_ptr<const server::RuntimeServer> server,
                                                 std::string model, Context context, CompletionOptions options,
                                                 BudgetScope scope, agent_log::SpanContext parent) {
  // A fresh chain is built for each call from the server's registry and router.
  interceptors::InterceptorChain chain(server->registry(), server->router());
  pipeline::Call call{std::move(server), std::move(chain), model, model, std::move(context), std::move(options),
                      std::move(scope)};
  auto routed = pipeline::choose_route(call);
  if (!routed) co_return std::unexpected(std::move(routed).error());
  // Opened after routing so it can name the route, and held until the coroutine returns, so it
  // spans every later step. Its provider label is computed before any model substitution.
  const agent_log::Span span = pipeline::open_call_span(call, std::move(parent));
  auto prepared = co_await pipeline::prepare_context(call);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  // Recomputed because the before-call hook may have changed final_model since the span was
  // opened.
  const std::string provider = pipeline::provider_label(call);
  // The estimate of the prepared context plus the requested output, or kDefaultRequestedMaxTokens
  // when max_tokens is absent.
  const std::uint64_t requested = requested_tokens(estimate_context_tokens(call.context), call.options.max_tokens);
  // A refused budget ends the call before the provider is contacted.
  auto allowed = co_await check_call_budget(call.server, call.final_model, requested, call.scope);
  if (!allowed) co_return std::unexpected(std::move(allowed).error());
  auto answer = co_await pipeline::call_provider(call);
  if (!answer) co_return answer;
  // The usage as priced here is what is charged, whatever an interceptor writes afterwards.
  const agent_proto::UsageStats priced = answer->usage;
  // Recorded under the final model and the recomputed provider label, before the after-call hook
  // runs.
  record_model_usage(*call.server, call.final_model, provider, priced, call.scope);
  auto final_answer = co_await pipeline::after_call_hook(call, provider, std::move(*answer));
  if (!final_answer) co_return final_answer;
  // Charged with the provider's priced usage, not the usage in any response the after-call hook
  // returned.
  auto charged = co_await charge_model_call(call.server, priced, call.scope);
  if (!charged) co_return std::unexpected(std::move(charged).error());
  co_return final_answer;
}

// Gathered system parts are joined with blank lines and placed after the caller's prompt: parts
// "A" and "B" with system "S" give "S\n\nA\n\nB", and with a blank system they give "A\n\nB".
// Gathered messages go before the caller's own messages.
Context apply_gathered(Context context, const interceptors::GatheredContext& gathered) {
  if (!gathered.system_parts.empty()) {
    std::string joined = gathered.system_parts.front();
    for (std::size_t i = 1; i < gathered.system_parts.size(); ++i) joined += "\n\n" + gathered.system_parts[i];
    // Gathered context comes last, after the prompt the caller wrote.
    context.system = pipeline::is_blank(context.system) ? std::move(joined) : *context.system + "\n\n" + joined;
  }
  std::vector<agent_proto::ContextMessage> messages;
  messages.reserve(gathered.messages.size() + context.messages.size());
  for (const Json& value : gathered.messages) {
    // A bare string becomes a user message with one text block.
    if (value.is_string()) {
      messages.push_back(agent_proto::ContextMessage{
          agent_proto::Role::user, {agent_proto::ContentBlock(agent_proto::ContentBlock::Text{value.get<std::string>()})}});
      continue;
    }
    auto message = agent_proto::encoding::from_json<agent_proto::ContextMessage>(value);
    // Messages that do not parse are dropped silently.
    if (message) messages.push_back(std::move(*message));
  }
  // Without gathered messages the caller's message list is returned as it was.
  if (messages.empty()) return context;
  for (agent_proto::ContextMessage& own : context.messages) messages.push_back(std::move(own));
  context.messages = std::move(messages);
  return context;
}

}  // namespace agent_runtime::llm
