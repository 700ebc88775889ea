#pragma once

// Approval records as tests write them straight into a ledger, beside the approvals coordinator:
// a pending record of one call and the decision of one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_storage/pending_approvals.hpp"
#include "support/timestamps.hpp"

namespace agent_runtime::test_support {

// A pending record `id` in `tenant` of the call `target_kind`, `target_name`, `args_hash`
// (the tool "search" with digest "h1" unless given), requested and expiring at the RFC 3339
// instants given, parked by the runtime with `arguments_json`.
inline agent_storage::pending_approvals::CreatePendingApprovalRequest pending_approval(
    std::string id, std::string tenant, std::string_view requested_at, std::string_view expires_at,
    std::string target_kind = "tool", std::string target_name = "search", std::string args_hash = "h1",
    std::string arguments_json = "{}") {
  agent_storage::pending_approvals::CreatePendingApprovalRequest request;
  request.approval_id = std::move(id);
  request.data.tenant_id = std::move(tenant);
  request.data.extension_id = "runtime";
  request.data.target_kind = std::move(target_kind);
  request.data.target_name = std::move(target_name);
  request.data.args_hash = std::move(args_hash);
  request.data.arguments_json = std::move(arguments_json);
  request.data.requested_at = agent_proto::test_support::at(requested_at);
  request.data.expires_at = agent_proto::test_support::at(expires_at);
  return request;
}

// The decision `decision` of `id` with `reason`, made at the RFC 3339 instant `decided_at`.
inline agent_storage::pending_approvals::RecordApprovalDecisionRequest approval_decision(
    std::string id, std::string decision, std::optional<std::string> reason, std::string_view decided_at) {
  agent_storage::pending_approvals::RecordApprovalDecisionRequest request;
  request.approval_id = std::move(id);
  request.decision = std::move(decision);
  request.reason = std::move(reason);
  request.decided_at = agent_proto::test_support::at(decided_at);
  return request;
}

}  // namespace agent_runtime::test_support
