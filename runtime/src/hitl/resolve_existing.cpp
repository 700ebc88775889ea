/*
 * Turns a ledger record that already holds a decision into the answer for a suspended call.
 * Approve gives back the call's payload. Deny becomes an ApprovalTimedOut error when the reason is
 * the time-out reason, and an ApprovalDenied error otherwise. Any other decision word is logged
 * and returned as an internal error.
 */
#include "agent_runtime/hitl/resolve_existing.hpp"

#include <string>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/hitl/hitl_errors.hpp"

namespace agent_runtime::hitl {

namespace {

constexpr std::string_view kResolveExistingLogTarget = "agent_runtime::hitl";

}  // namespace

std::expected<ApprovalResolution, agent_proto::FrameworkError> resolve_existing(
    const agent_storage::pending_approvals::PendingApprovalRecord& record,
    const interceptors::SuspendForApproval& suspension) {
  const auto& data = record.data;
  // The payload comes from the suspension, not from the record's stored arguments.
  if (data.decision == kApprove) return ApprovalResolution{suspension.payload};
  if (data.decision == kDeny) {
    if (data.reason == kTimedOutReason) {
      return std::unexpected(
          approval_timed_out(record.approval_id, suspension.target_kind, suspension.target_name, data.reason));
    }
    return std::unexpected(
        approval_denied(record.approval_id, suspension.target_kind, suspension.target_name, data.reason));
  }
  agent_log::warn(kResolveExistingLogTarget, "pending_approvals row in unknown decision state: " + data.decision);
  return std::unexpected(unknown_row_state(data.decision));
}

}  // namespace agent_runtime::hitl
