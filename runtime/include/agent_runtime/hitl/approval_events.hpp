#pragma once

// The two outbound events around a held call's wait: "approval_required", published just before
// the wait starts, and "approval_resolved", just after it ends. They belong to the approvals
// contract but are published by the tool-call path on the outbound event bus; this file only
// builds them (name, payload, tenant, idempotency key, scope) and publishes nothing.

#include <expected>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/types/event_envelope.hpp"
#include "agent_runtime/hitl/approval_decision.hpp"
#include "agent_runtime/interceptors/suspend_for_approval.hpp"

namespace agent_runtime::hitl {

// One event as the bus's publish takes it.
struct ApprovalEvent {
  std::string name;
  agent_proto::Json payload;
  std::string tenant_id;
  std::string idempotency_key;
  agent_proto::EventScope scope;  // always empty

  friend bool operator==(const ApprovalEvent&, const ApprovalEvent&) = default;
};

// "approval_required" for `suspension` in `tenant_id` (the tenant written into the record),
// keyed by the approval id; payload {"approval_id", "args_hash", "arguments" (the suspension's
// payload), "approve_url" ("/hitl/approvals/{id}?decision=approve"), "deny_url" (the same with
// "deny"), "target_kind", "target_name" (the suspension's texts as given), "timeout_secs" (the
// suspension's own number, before the 60-second substitute; a non-finite number is written as
// null)}. Pure.
[[nodiscard]] ApprovalEvent approval_required_event(const interceptors::SuspendForApproval& suspension,
                                                    std::string tenant_id);

// The word "approval_resolved" reports for the outcome of a wait: "approve" for an
// `ApprovalResolution`, "timeout" for an error with code APPROVAL_TIMED_OUT, "deny" for every
// other error. Pure.
[[nodiscard]] std::string_view approval_outcome(
    const std::expected<ApprovalResolution, agent_proto::FrameworkError>& waited);

// "approval_resolved" for `suspension` in `tenant_id`, keyed by the approval id followed by
// ".resolved"; payload {"approval_id", "outcome" (`approval_outcome` of `waited`),
// "target_kind", "target_name"}. Pure.
[[nodiscard]] ApprovalEvent approval_resolved_event(
    const interceptors::SuspendForApproval& suspension, std::string tenant_id,
    const std::expected<ApprovalResolution, agent_proto::FrameworkError>& waited);

}  // namespace agent_runtime::hitl
