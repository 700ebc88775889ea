#include "server/approval_methods.hpp"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/hitl_admin/approval_requests.hpp"
#include "agent_runtime/server/caller_tenant.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::server::methods {

namespace {

// The organisation whose approvals the caller may see; none for every organisation. A filter
// that names no tenant is never refused.
std::optional<std::string> approval_tenant(const RuntimeServer& server, const auth::Principal& caller) {
  return caller_tenant_filter(server.config().multi_tenant, caller, std::nullopt).value_or(std::nullopt);
}

}  // namespace

agent_async::Task<MethodResult> approval_get(std::shared_ptr<const RuntimeServer> server,
                                             const agent_proto::Json& params, const auth::Principal& caller,
                                             const std::string& /*handle*/) {
  std::optional<std::string> tenant = approval_tenant(*server, caller);
  co_return co_await hitl_admin::handle_approval_get(params, std::move(tenant), server->hitl());
}

agent_async::Task<MethodResult> approval_click(std::shared_ptr<const RuntimeServer> server,
                                               const agent_proto::Json& params, const auth::Principal& caller,
                                               const std::string& /*handle*/) {
  std::optional<std::string> tenant = approval_tenant(*server, caller);
  co_return co_await hitl_admin::handle_approval_click(params, std::move(tenant), server->hitl());
}

}  // namespace agent_runtime::server::methods
