/*
 * Serves the llm.stream request. The handler validates the parameters, opens a "model_call" span
 * and checks the per-call token limit. It then opens a provider stream and returns the
 * subscription id right away. A spawned forward task relays the stream to the caller as an open
 * message, numbered chunks and a close. It charges the budget once, after the last event.
 * Forwarding moves everything the task needs into its coroutine frame, so the server, receiver and
 * span live exactly as long as the relay.
 */
#include "agent_runtime/llm/streamed_completion.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_log/dispatch.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/stream_messages.hpp"
#include "agent_proto/types/stream_event.hpp"
#include "agent_runtime/budget_store/budget_scope.hpp"
#include "agent_runtime/llm/completion_request.hpp"
#include "agent_runtime/llm/context_tokens.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/streams/caller_stream.hpp"

namespace agent_runtime::llm {

namespace asio = boost::asio;

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::Message;

// What the forwarding task owns. Named outside an anonymous namespace: a coroutine frame holds it.
namespace completion_stream {

constexpr std::string_view kStreamedCompletionLogTarget = "agent_runtime::llm";

// Moved whole into forward. The shared server pointer keeps the router, budget and registry alive,
// and the receiver is owned by the task alone.
struct Forwarding {
  std::shared_ptr<const server::RuntimeServer> server;
  std::string caller;
  std::string subscription_id;
  std::string model;
  budget_store::BudgetScope scope;
  std::unique_ptr<agent_providers::StreamReceiver> receiver;
  // The completion's span, ended with the forwarding.
  agent_log::Span span;
};

// The completion's span: "model_call" {model, provider, route "registry"} under `parent`.
agent_log::Span open_stream_span(const server::RuntimeServer& server, std::string_view model,
                                 agent_log::SpanContext parent) {
  const agent_proto::ModelDef* entry = server.providers()->get_model(model);
  // A model absent from the registry is labelled with provider "unknown" rather than failing the
  // request.
  const std::string_view provider = entry != nullptr ? std::string_view(entry->provider) : std::string_view("unknown");
  return agent_log::Span::open(agent_log::Level::info, "agent_runtime::llm", "model_call",
                               {{"model", model}, {"provider", provider}, {"route", "registry"}}, std::move(parent));
}

FrameworkError malformed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::move(message));
}

// Sends `message` to the caller; a caller that has gone is not the task's concern.
void send(const Forwarding& stream, Message message) {
  static_cast<void>(streams::send_to_caller(stream.server->router(), stream.caller, std::move(message)));
}

// Sends messages in a fixed order: one StreamOpen, one StreamChunk per provider event, then one
// StreamClose. The loop ends when the receiver yields no more events.
agent_async::Task<void> forward(Forwarding stream) {
  Json metadata = Json::object();
  metadata["model"] = stream.model;
  send(stream, Message(agent_proto::StreamOpenMsg{stream.subscription_id, agent_proto::StreamPurpose::llm_response,
                                                  std::move(metadata)}));
  const agent_providers::registry::ModelRegistry& models = stream.server->providers()->models();
  // Chunk numbers start at 0 and rise by one per event sent, so the third chunk carries seq 2.
  std::uint64_t seq = 0;
  std::optional<agent_proto::UsageStats> last_usage;
  while (true) {
    std::optional<agent_proto::StreamEvent> event = co_await stream.receiver->next();
    if (!event) break;
    // Usage events are repriced from the model registry before they are forwarded, so the caller
    // sees the priced figures. Only the last usage event is kept, and only that one is charged.
    if (auto* usage = std::get_if<agent_proto::UsageStats>(&*event)) {
      *usage = models.priced_usage(stream.model, *usage);
      last_usage = *usage;
    }
    send(stream, Message(agent_proto::StreamChunkMsg{stream.subscription_id, seq, agent_proto::encoding::to_json(*event),
                                                     true}));
    ++seq;
  }
  // A stream that produced no usage event charges nothing.
  if (last_usage) {
    // Whatever limit the charge crosses, the stream has been delivered and ends as completed.
    const budget::BudgetDecision decision = co_await stream.server->budget().check_and_charge(stream.scope, *last_usage);
    // A charge failure is only logged; every other decision, tripped or not, leaves the stream's
    // close unchanged.
    if (decision == budget::BudgetDecision::ChargeFailed) {
      agent_log::warn(kStreamedCompletionLogTarget, "llm.stream usage could not be charged",
                      {{"model", stream.model}, {"scope", agent_proto::json::dump(budget_store::scope_to_json(stream.scope))}});
    }
  }
  // The close status is completed on every path that reaches here.
  send(stream, Message(agent_proto::StreamCloseMsg{stream.subscription_id, agent_proto::StreamStatus::completed,
                                                   std::nullopt, std::nullopt}));
}

}  // namespace completion_stream

agent_async::Task<std::expected<Json, FrameworkError>> handle_llm_stream(std::shared_ptr<const server::RuntimeServer> server,
                                                                        std::string caller, const Json& params,
                                                                        agent_log::SpanContext parent) {
  using completion_stream::malformed;
  const server::RequestParams reader(params);
  const auto model = reader.text("model");
  // Each missing or invalid parameter returns a malformed-message error before any span, budget
  // check or provider call.
  if (!model) co_return std::unexpected(malformed("Missing 'model' parameter on llm.stream"));
  auto context = read_request_context(reader.value("context"));
  if (!context) co_return std::unexpected(malformed("Invalid 'context' on llm.stream: " + context.error().text()));
  const auto subscription_id = reader.text("subscription_id");
  if (!subscription_id) co_return std::unexpected(malformed("llm.stream missing 'subscription_id'"));
  auto options = parse_options(reader.value("options"));
  if (!options) co_return std::unexpected(std::move(options).error());
  // As on the registry route of a completion: the caller's address and kind steer no
  // configured provider.
  options->base_url.reset();
  options->provider.reset();
  // Scope is read without validation; whatever scope_from_json yields is used for the final
  // charge.
  budget_store::BudgetScope scope = budget_store::scope_from_json(reader.value("scope"));
  agent_log::Span span = completion_stream::open_stream_span(*server, *model, std::move(parent));

  // Only the per-call limit is checked up front: the estimate combines the context's token
  // estimate with max_tokens. Cumulative spend is charged in forward once the stream ends.
  const std::uint64_t requested = requested_tokens(estimate_context_tokens(*context), options->max_tokens);
  if (server->budget().check_per_call(requested) != budget::BudgetDecision::Ok) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::BudgetPerCallLimit,
                                             fmt::format("Estimated tokens ({}) exceeds per-call limit", requested)));
  }
  std::string model_name(*model);
  // A provider that cannot open the stream fails the request with the provider's error; no task is
  // spawned.
  auto receiver = co_await server->providers()->stream(model_name, std::move(*context), std::move(*options));
  if (!receiver) co_return std::unexpected(std::move(receiver).error());

  Json answer = Json::object();
  answer["subscription_id"] = std::string(*subscription_id);
  // The forward task is spawned on the same executor this handler runs on.
  const asio::any_io_executor io = co_await asio::this_coro::executor;
  const agent_async::TaskGroup& tasks = server->tasks();
  // server is moved only after tasks has been taken from it; the shared pointer now inside
  // forwarding keeps that server alive.
  completion_stream::Forwarding forwarding{std::move(server),     std::move(caller), std::string(*subscription_id),
                                           std::move(model_name), std::move(scope),  std::move(*receiver),
                                           std::move(span)};
  // The spawn result is discarded. The request answers with the subscription id alone, and chunks
  // arrive separately as stream messages addressed to the caller.
  static_cast<void>(tasks.spawn(io, "llm stream", completion_stream::forward(std::move(forwarding))));
  co_return answer;
}

}  // namespace agent_runtime::llm
