/*
 * Handles "llm.complete" and "llm.stream". The complete handler reads and checks "model",
 * "context", "options" and "scope", awaits the completion pipeline, and answers with the response
 * as JSON. The stream handler passes the whole parameters and the caller's handle on to the
 * streaming handler. Both give the pipeline the request's span, which is found through the
 * parameters object.
 */
#include "server/llm_methods.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/budget_store/budget_scope.hpp"
#include "agent_runtime/llm/completion_pipeline.hpp"
#include "agent_runtime/llm/completion_request.hpp"
#include "agent_runtime/llm/streamed_completion.hpp"
#include "agent_runtime/server/request_params.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "server/request_span.hpp"

namespace agent_runtime::server::methods {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

agent_async::Task<MethodResult> llm_complete(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                             const auth::Principal& /*caller*/, const std::string& /*handle*/) {
  const RequestParams reader(params);
  const auto model = reader.text("model");
  if (!model) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, "Missing 'model' parameter on llm.complete"));
  }
  // A context that cannot be read becomes PROTO_MALFORMED_MESSAGE carrying the reader's text,
  // while a failure from `parse_options` is passed on as it is.
  auto context = llm::read_request_context(reader.value("context"));
  if (!context) {
    co_return std::unexpected(FrameworkError(FrameworkErrorCode::ProtoMalformedMessage,
                                             "Invalid 'context' payload on llm.complete: " + context.error().text()));
  }
  auto options = llm::parse_options(reader.value("options"));
  if (!options) co_return std::unexpected(std::move(options).error());
  // The scope has no failure path: whatever `scope_from_json` makes of the value, absent or not,
  // is used.
  budget_store::BudgetScope scope = budget_store::scope_from_json(reader.value("scope"));
  auto response = co_await llm::complete_llm(std::move(server), std::string(*model), std::move(*context),
                                             std::move(*options), std::move(scope), request_span(params));
  if (!response) co_return std::unexpected(std::move(response).error());
  co_return agent_proto::encoding::to_json(*response);
}

agent_async::Task<MethodResult> llm_stream(std::shared_ptr<const RuntimeServer> server, const Json& params,
                                           const auth::Principal& /*caller*/, const std::string& handle) {
  co_return co_await llm::handle_llm_stream(std::move(server), handle, params, request_span(params));
}

}  // namespace agent_runtime::server::methods
