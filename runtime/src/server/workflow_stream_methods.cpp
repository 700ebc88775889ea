/*
 * Adapts "workflow.run_stream" to the workflow layer's streaming run, passing on the connection
 * handle, the raw parameters, the caller's organisation and the request's span; that call's answer
 * or error becomes the request's.
 */
#include "server/workflow_stream_methods.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/workflow/run_stream.hpp"
#include "server/request_span.hpp"

namespace agent_runtime::server::methods {

agent_async::Task<MethodResult> workflow_run_stream(std::shared_ptr<const RuntimeServer> server,
                                                    const agent_proto::Json& params, const auth::Principal& caller,
                                                    const std::string& handle) {
  // Of the caller, only the organisation id is passed on; the server pointer is moved into the
  // call.
  co_return co_await workflow::handle_workflow_run_stream(std::move(server), handle, params, caller.org_id,
                                                          request_span(params));
}

}  // namespace agent_runtime::server::methods
