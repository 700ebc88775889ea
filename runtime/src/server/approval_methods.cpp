/*
 * Method handlers for approval get and click. Each derives the tenant the caller is limited to
 * from the multi_tenant setting and the principal. It then awaits the matching hitl_admin handler
 * with the request parameters, that tenant and the server's approvals coordinator. The handle
 * argument is unused.
 */
#include "server/approval_methods.hpp"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/hitl_admin/approval_requests.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server::methods {

agent_async::Task<MethodResult> approval_get(std::shared_ptr<const RuntimeServer> server,
                                             const agent_proto::Json& params, const auth::Principal& caller,
                                             const std::string& /*handle*/) {
  // The tenant is computed fresh on each call from the current config, so the limit follows the
  // principal making this request.
  std::optional<std::string> tenant = hitl_admin::approval_tenant(server->config().multi_tenant, caller);
  co_return co_await hitl_admin::handle_approval_get(params, std::move(tenant), server->hitl());
}

agent_async::Task<MethodResult> approval_click(std::shared_ptr<const RuntimeServer> server,
                                               const agent_proto::Json& params, const auth::Principal& caller,
                                               const std::string& /*handle*/) {
  std::optional<std::string> tenant = hitl_admin::approval_tenant(server->config().multi_tenant, caller);
  co_return co_await hitl_admin::handle_approval_click(params, std::move(tenant), server->hitl());
}

}  // namespace agent_runtime::server::methods
