#pragma once

// The method-table entries of the two approval requests, "approval.get" and "approval.click":
// they decide which organisation the caller may see and hand the request to the approvals
// coordinator's handlers.

#include <memory>
#include <string>

#include "agent_runtime/server/method_table.hpp"

namespace agent_runtime::server::methods {

// `hitl_admin::handle_approval_get` over the server's approvals coordinator, limited to the
// caller's organisation in multi-tenant operation unless the caller holds "super_admin".
[[nodiscard]] agent_async::Task<MethodResult> approval_get(std::shared_ptr<const RuntimeServer> server,
                                                           const agent_proto::Json& params,
                                                           const auth::Principal& caller, const std::string& handle);

// `hitl_admin::handle_approval_click`, limited as `approval_get`.
[[nodiscard]] agent_async::Task<MethodResult> approval_click(std::shared_ptr<const RuntimeServer> server,
                                                             const agent_proto::Json& params,
                                                             const auth::Principal& caller, const std::string& handle);

}  // namespace agent_runtime::server::methods
