#include "agent_runtime/hitl/approval_events.hpp"

#include <cmath>
#include <utility>

namespace agent_runtime::hitl {

using agent_proto::Json;
using interceptors::SuspendForApproval;

namespace {

std::string decision_url(const std::string& approval_id, std::string_view decision) {
  return "/hitl/approvals/" + approval_id + "?decision=" + std::string(decision);
}

// The members both events carry.
Json target_members(const SuspendForApproval& suspension) {
  Json payload = Json::object();
  payload["approval_id"] = suspension.approval_id;
  payload["target_kind"] = suspension.target_kind;
  payload["target_name"] = suspension.target_name;
  return payload;
}

}  // namespace

ApprovalEvent approval_required_event(const SuspendForApproval& suspension, std::string tenant_id) {
  Json payload = target_members(suspension);
  payload["args_hash"] = suspension.args_hash;
  payload["arguments"] = suspension.payload;
  payload["approve_url"] = decision_url(suspension.approval_id, kApprove);
  payload["deny_url"] = decision_url(suspension.approval_id, kDeny);
  payload["timeout_secs"] = std::isfinite(suspension.timeout_secs) ? Json(suspension.timeout_secs) : Json(nullptr);
  return ApprovalEvent{"approval_required", std::move(payload), std::move(tenant_id), suspension.approval_id, {}};
}

std::string_view approval_outcome(const std::expected<ApprovalResolution, agent_proto::FrameworkError>& waited) {
  if (waited) return "approve";
  if (waited.error().code == agent_proto::FrameworkErrorCode::ApprovalTimedOut) return "timeout";
  return "deny";
}

ApprovalEvent approval_resolved_event(const SuspendForApproval& suspension, std::string tenant_id,
                                      const std::expected<ApprovalResolution, agent_proto::FrameworkError>& waited) {
  Json payload = target_members(suspension);
  payload["outcome"] = std::string(approval_outcome(waited));
  return ApprovalEvent{"approval_resolved", std::move(payload), std::move(tenant_id),
                       suspension.approval_id + ".resolved", {}};
}

}  // namespace agent_runtime::hitl
