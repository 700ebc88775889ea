#pragma once

// The two requests that let a connected client or extension look at an approval and decide it:
// "approval.get" (scope "read") and "approval.click" (scope "run"). The request method table
// checks the scope and enters these handlers; each works on the server's approvals coordinator
// and answers a JSON value or a `FrameworkError`, which the request task turns into the
// Response. Neither publishes an event.
//
// Organisations: `caller_tenant` is the caller's organisation when the server runs with several
// organisations and the caller may not cross them, and none otherwise (one organisation, or a
// "super_admin" caller). With a caller organisation, an approval of another organisation reads
// as absent: null for "approval.get", "pending approval not found" for "approval.click".

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/task.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "agent_storage/pending_approvals.hpp"

namespace agent_runtime::hitl_admin {

// The organisation whose approvals `caller` may see, the `caller_tenant` of the handlers below
// and of the approvals HTTP routes: with `multi_tenant` on, the caller's organisation, or none
// for a "super_admin" caller; none with it off. Never waits; thread-safe.
[[nodiscard]] std::optional<std::string> approval_tenant(bool multi_tenant, const auth::Principal& caller);

// Whether `record` may be shown to a caller of `caller_tenant` (none: every record). Pure.
[[nodiscard]] bool visible_to(const agent_storage::pending_approvals::PendingApprovalRecord& record,
                              const std::optional<std::string>& caller_tenant);

// The approval `record` as a reader is shown it: {"approval_id", "decided_at" (null while
// pending), "decision", "expires_at", "reason" (null when none), "requested_at", "target_kind",
// "target_name"}, times as RFC 3339 UTC texts with "+00:00" and a fraction only when not zero.
// Its tenant, extension, digest and arguments are not part of it. Pure.
[[nodiscard]] agent_proto::Json approval_json(const agent_storage::pending_approvals::PendingApprovalRecord& record);

// "approval.get" with `params` {"approval_id": text}: JSON null when the ledger holds no such
// approval (or it belongs to another organisation than `caller_tenant`); otherwise
// `approval_json` of it with "args_hash", "extension_id" and "tenant_id" added. The stored
// arguments are not part of it. Errors: INTERNAL_ERROR "approval.get missing
// 'approval_id'" when `params` has no text "approval_id"; the coordinator's `get` errors
// unchanged. Runs on the io_context; `hitl` is kept alive by the coroutine.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> handle_approval_get(
    agent_proto::Json params, std::optional<std::string> caller_tenant, std::shared_ptr<hitl::HitlCoordinator> hitl);

// "approval.click" with `params` {"approval_id": text, "decision": text, "reason": text,
// optional (a value that is not a text counts as absent)}: records the decision through the
// coordinator's `record_click` and answers {"approval_id", "contradicts", "decision" (now
// stored), "idempotent", "reason" (now stored, or null), "rejected_decision" (only when
// "contradicts" is true: the decision asked for)}. Errors, in this order: INTERNAL_ERROR
// "approval.click missing 'approval_id'"; INTERNAL_ERROR "approval.click missing 'decision'";
// `hitl::click_decision_invalid`; with a `caller_tenant`, REGISTRY_NOT_FOUND "pending approval
// not found" (details {"storage_code": "NotFound"}) for an approval of another organisation;
// the coordinator's errors unchanged. A failed click changes nothing stored. Runs on the
// io_context; `hitl` is kept alive by the coroutine.
[[nodiscard]] agent_async::Task<std::expected<agent_proto::Json, agent_proto::FrameworkError>> handle_approval_click(
    agent_proto::Json params, std::optional<std::string> caller_tenant, std::shared_ptr<hitl::HitlCoordinator> hitl);

}  // namespace agent_runtime::hitl_admin
