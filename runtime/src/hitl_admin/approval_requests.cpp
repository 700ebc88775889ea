/*
 * Handles the admin calls that read and decide a pending approval. Each handler takes text
 * parameters from the JSON params, reaches the ledger through the HitlCoordinator, and builds its
 * JSON answer from the stored record. Tenant scoping rests on the caller tenant: when one is set,
 * another tenant's record looks absent to get and NotFound to click; when none is set, every
 * record is visible. approval_json is the common shape; the get answer adds tenant, extension and
 * argument hash, and the click answer reports how the click met the decision already stored.
 */
#include "agent_runtime/hitl_admin/approval_requests.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/hitl/hitl_errors.hpp"
#include "agent_runtime/server/caller_tenant.hpp"

namespace agent_runtime::hitl_admin {

using agent_async::Task;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_storage::pending_approvals::ApprovalDecisionOutcome;
using agent_storage::pending_approvals::PendingApprovalRecord;

namespace {

// The text under `key` of `params`, or none when `params` is not an object or the value is not
// a text.
std::optional<std::string> text_param(const Json& params, const char* key) {
  // Params that are not an object, such as an array or null, count as missing every key.
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Missing or non-text parameters are reported as InternalError, for example "approval.get missing
// 'approval_id'".
FrameworkError missing(std::string_view method, std::string_view key) {
  return FrameworkError(FrameworkErrorCode::InternalError,
                        std::string(method) + " missing '" + std::string(key) + "'");
}

Json time_text(const agent_proto::time::Timestamp& t) {
  using agent_proto::time::Fraction;
  using agent_proto::time::UtcMark;
  // Writes RFC 3339 text, with the fraction of a second only when it is nonzero.
  return agent_proto::time::format_rfc3339(t, Fraction::when_nonzero, UtcMark::plus_zero);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The fuller view returned by approval.get, adding the fields approval_json leaves out.
Json record_json(const PendingApprovalRecord& record) {
  Json out = approval_json(record);
  out["tenant_id"] = record.data.tenant_id;
  out["extension_id"] = record.data.extension_id;
  out["args_hash"] = record.data.args_hash;
  return out;
}

Json click_json(const ApprovalDecisionOutcome& outcome, const std::string& asked) {
  using Kind = ApprovalDecisionOutcome::Kind;
  // Decision and reason always come from the stored record, not from the click. So when the stored
  // row says deny and the click asks approve, the answer has decision "deny", contradicts true and
  // rejected_decision "approve". Repeating the stored decision sets idempotent instead.
  const bool contradicts = outcome.kind == Kind::AlreadyDecidedDifferent;
  Json out = Json::object();
  out["approval_id"] = outcome.record.approval_id;
  out["decision"] = outcome.record.data.decision;
  out["reason"] = optional_text(outcome.record.data.reason);
  out["idempotent"] = outcome.kind == Kind::AlreadyDecidedSame;
  out["contradicts"] = contradicts;
  if (contradicts) out["rejected_decision"] = asked;
  return out;
}

}  // namespace

// Gives the caller's tenant when results must be limited to it, or none when every tenant is
// visible; value_or turns an error result into none.
std::optional<std::string> approval_tenant(bool multi_tenant, const auth::Principal& caller) {
  // A filter that names no tenant is never refused.
  return server::caller_tenant_filter(multi_tenant, caller, std::nullopt).value_or(std::nullopt);
}

bool visible_to(const PendingApprovalRecord& record, const std::optional<std::string>& caller_tenant) {
  // With no caller tenant every record passes; otherwise the tenant ids must match exactly.
  return !caller_tenant || record.data.tenant_id == *caller_tenant;
}

Json approval_json(const PendingApprovalRecord& record) {
  const auto& data = record.data;
  Json out = Json::object();
  out["approval_id"] = record.approval_id;
  out["target_kind"] = data.target_kind;
  out["target_name"] = data.target_name;
  out["decision"] = data.decision;
  out["reason"] = optional_text(data.reason);
  out["requested_at"] = time_text(data.requested_at);
  out["decided_at"] = record.decided_at ? time_text(*record.decided_at) : Json(nullptr);
  out["expires_at"] = time_text(data.expires_at);
  return out;
}

Task<std::expected<Json, FrameworkError>> handle_approval_get(Json params, std::optional<std::string> caller_tenant,
                                                             std::shared_ptr<hitl::HitlCoordinator> hitl) {
  const auto approval_id = text_param(params, "approval_id");
  if (!approval_id) co_return std::unexpected(missing("approval.get", "approval_id"));
  auto stored = co_await hitl->get(*approval_id);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // Another tenant's record answers null, like an unknown id, so the reply does not show that the
  // id exists.
  if (!*stored || !visible_to(**stored, caller_tenant)) co_return Json(nullptr);
  co_return record_json(**stored);
}

Task<std::expected<Json, FrameworkError>> handle_approval_click(Json params, std::optional<std::string> caller_tenant,
                                                               std::shared_ptr<hitl::HitlCoordinator> hitl) {
  const auto approval_id = text_param(params, "approval_id");
  if (!approval_id) co_return std::unexpected(missing("approval.click", "approval_id"));
  const auto decision = text_param(params, "decision");
  if (!decision) co_return std::unexpected(missing("approval.click", "decision"));
  // The reason is optional; a missing or non-text reason is passed on as none.
  const auto reason = text_param(params, "reason");
  // Without a caller tenant the click goes straight to the coordinator, which checks the decision
  // word itself.
  if (caller_tenant) {
    // The decision word is refused before the ledger is touched, as the coordinator does.
    if (auto checked = hitl::check_click_decision(*decision); !checked) {
      co_return std::unexpected(std::move(checked).error());
    }
    auto stored = co_await hitl->get(*approval_id);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    if (!*stored || !visible_to(**stored, caller_tenant)) {
      // Another tenant's record is reported with the same NotFound error as an unknown id;
      // storage_err turns it into RegistryNotFound.
      co_return std::unexpected(hitl::storage_err(agent_storage::error::StorageError(
          agent_storage::error::StorageErrorCode::NotFound, "pending approval not found")));
    }
  }
  // record_click also wakes any call waiting on this id, but only when this click's decision is
  // the one applied.
  auto outcome = co_await hitl->record_click(*approval_id, *decision, reason);
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return click_json(*outcome, *decision);
}

}  // namespace agent_runtime::hitl_admin
