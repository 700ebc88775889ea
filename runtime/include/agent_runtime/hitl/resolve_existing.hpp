#pragma once

// Turning an approval's decided ledger record into the answer of the held call: go on with the
// suspension's payload, or fail as denied or timed out. Used wherever a wait ends from the
// ledger rather than from a live decision: a re-submitted call whose approval is already
// decided, and a wait whose time ran out.

#include <expected>

#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/hitl/approval_decision.hpp"
#include "agent_runtime/interceptors/suspend_for_approval.hpp"
#include "agent_storage/pending_approvals.hpp"

namespace agent_runtime::hitl {

// The answer `record` gives to the call held by `suspension`:
// - decision "approve": an `ApprovalResolution` with a copy of the suspension's payload;
// - "deny" with reason exactly "approval_timed_out": `approval_timed_out`;
// - "deny" otherwise: `approval_denied` with the stored reason;
// both errors with the record's approval id and the suspension's kind and name in their details
// (hitl_errors.hpp);
// - any other decision text: a warning "pending_approvals row in unknown decision state: {}" is
//   logged and the error is `unknown_row_state`.
// Any thread; does not block.
[[nodiscard]] std::expected<ApprovalResolution, agent_proto::FrameworkError> resolve_existing(
    const agent_storage::pending_approvals::PendingApprovalRecord& record,
    const interceptors::SuspendForApproval& suspension);

}  // namespace agent_runtime::hitl
