#pragma once

// Streamed completions: "llm.stream" asks for a completion whose output reaches the caller piece
// by piece. The request is checked and the provider's stream started; the request is answered
// at once with the caller's subscription id, and a forwarding task of its own sends the caller
// "stream_open" (purpose "llm_response", metadata {"model"}), one "stream_chunk" per stream
// event (numbered from 0, "is_partial" true, the event as JSON, a usage event priced from the
// model's prices) and "stream_close" with status "completed" once the provider's stream ends.
//
// A streamed completion takes the registry's route only: no named endpoint, no inline
// credentials, no worker tools or skills, no gathered context, no interceptor, no telemetry event
// and no metric. It never refuses for a crossed budget limit: the last usage event is charged
// when the stream has ended, whatever the charge answers, and a provider's "error" event is
// forwarded as a chunk and still followed by a "completed" close. The forwarding task holds the
// server until it ends and never stops the provider's stream: when the caller goes away its sends
// fail unnoticed, and it still reads the stream to its end and charges the usage.

#include <expected>
#include <memory>
#include <string>

#include "agent_async/task.hpp"
#include "agent_log/span.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::llm {

// handle_llm_stream()
//
// "llm.stream" from the connection `caller` (its handle) with `params`. Reads, in this order
// (each error PROTO_MALFORMED_MESSAGE, no details, not retryable, unless stated):
// - "model", a text, else "Missing 'model' parameter on llm.stream";
// - "context" (`read_request_context`), else "Invalid 'context' on llm.stream: {reader's text}";
// - "subscription_id", a text, else "llm.stream missing 'subscription_id'";
// - "options" (`parse_options`, whose error names "llm.complete"); the caller's `base_url` and
//   `provider` are dropped, as on the completion pipeline's registry route;
// - "scope" (`scope_from_json`, never failing).
// Then the per-call limit: the context's estimate plus `max_tokens`, or 4096 (saturating),
// above the tracker's non-zero per-call limit fails with BUDGET_PER_CALL_LIMIT "Estimated tokens
// ({n}) exceeds per-call limit" (no details; no trip counted, no event). Then the registry's
// `stream`: PROVIDER_MODEL_NOT_FOUND "Model '{m}' not registered", PROVIDER_ERROR "Provider
// '{p}' required by model '{m}' is not registered." (no details), or the provider's own error,
// unchanged. No provider is contacted before every check has passed.
//
// On success the forwarding task is spawned on the server's task group and {"subscription_id"}
// answered; its messages may reach the caller before the answer. A charge that the budget store
// refuses is logged at warning level with the model and the scope. From its checks on until the
// forwarding task ends, the completion is the span "model_call" {model, provider (the model's
// entry's, or "unknown"), route "registry"} under `parent` (target agent_runtime::llm). `server`
// must not be null. Call from the request's coroutine; never waits for the stream.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> handle_llm_stream(
    std::shared_ptr<const server::RuntimeServer> server, std::string caller, const agent_proto::Json& params,
    agent_log::SpanContext parent);

}  // namespace agent_runtime::llm
