/*
 * Adapts the resume handler to the method-table signature. It passes along the span recorded for
 * these params, so the resumed run's work opens under the request's span.
 */
#include "server/resume_methods.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/resume.hpp"
#include "server/request_span.hpp"

namespace agent_runtime::server::methods {

agent_async::Task<MethodResult> workflow_resume(std::shared_ptr<const RuntimeServer> server,
                                                const agent_proto::Json& params, const auth::Principal& caller,
                                                const std::string& handle) {
  // The handle is unused here; the caller's principal arrives as `caller`.
  static_cast<void>(handle);
  co_return co_await workflow::handle_workflow_resume(std::move(server), params, caller, request_span(params));
}

}  // namespace agent_runtime::server::methods
