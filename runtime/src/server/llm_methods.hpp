#pragma once

// The request handlers of model calls: "llm.complete", one completion through the completion
// pipeline answered whole, and "llm.stream", a completion whose events reach the caller as
// stream messages. The pipeline and the streamed completion are in agent_runtime/llm; these
// handlers are their rows of the method table. Neither checks a scope.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// "llm.complete": reads, in this order, "model" (a text, else PROTO_MALFORMED_MESSAGE "Missing
// 'model' parameter on llm.complete"), "context" (`read_request_context`, else
// PROTO_MALFORMED_MESSAGE "Invalid 'context' payload on llm.complete: {reader's text}"),
// "options" (`parse_options`, its error unchanged) and "scope" (`scope_from_json`), then runs
// `complete_llm` and answers the final `CompletionResponse` as JSON ({"content", "model",
// "stop_reason", "usage"}). Errors: those of the readers, with no details and not retryable, and
// those of the pipeline unchanged. Holds the request task for the whole call.
[[nodiscard]] agent_async::Task<MethodResult> llm_complete(std::shared_ptr<const RuntimeServer> server,
                                                           const agent_proto::Json& params,
                                                           const auth::Principal& caller, const std::string& handle);

// "llm.stream": `handle_llm_stream` for the calling connection `handle`.
[[nodiscard]] agent_async::Task<MethodResult> llm_stream(std::shared_ptr<const RuntimeServer> server,
                                                         const agent_proto::Json& params,
                                                         const auth::Principal& caller, const std::string& handle);

}  // namespace agent_runtime::server::methods
