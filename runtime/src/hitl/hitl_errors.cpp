/*
 * Builds the framework errors that the human-in-the-loop code returns. Most are internal errors
 * that carry only a message. Storage errors keep the storage code's name in their details.
 * Denials, time-outs and approvals issued for another call share one details object (approval id,
 * target kind, target name, reason), so a client reads them all the same way.
 */
#include "agent_runtime/hitl/hitl_errors.hpp"

#include <string>

namespace agent_runtime::hitl {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

// Shared constructor for the plain errors below: code InternalError and no details.
FrameworkError internal(std::string message) { return FrameworkError(FrameworkErrorCode::InternalError, std::move(message)); }

// Puts the text in single quotes, so a decision "maybe" appears in the message as 'maybe'.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The details of a denial and a time-out alike.
Json denial_details(std::string_view approval_id, std::string_view target_kind, std::string_view target_name,
                    const std::optional<std::string>& reason) {
  Json details = Json::object();
  details["approval_id"] = std::string(approval_id);
  details["target_kind"] = std::string(target_kind);
  details["target_name"] = std::string(target_name);
  // A missing reason is written as JSON null rather than left out, so the key is always present.
  details["reason"] = reason ? Json(*reason) : Json(nullptr);
  return details;
}

}  // namespace

// Only NotFound gets its own framework code, RegistryNotFound. Every other storage code, Conflict
// included, becomes InternalError. The storage code's name is kept under storage_code, so the
// original cause stays readable.
FrameworkError storage_err(const agent_storage::error::StorageError& error) {
  const auto code = error.code == agent_storage::error::StorageErrorCode::NotFound ? FrameworkErrorCode::RegistryNotFound
                                                                                   : FrameworkErrorCode::InternalError;
  Json details = Json::object();
  details["storage_code"] = std::string(agent_storage::error::code_name(error.code));
  return FrameworkError(code, error.message).with_details(std::move(details));
}

FrameworkError ledger_open_failed(std::string_view url, std::string_view reason) {
  return internal("HITL storage open failed at " + std::string(url) + ": " + std::string(reason));
}

FrameworkError ledger_migrate_failed(std::string_view url, std::string_view reason) {
  return internal("HITL storage migrate failed at " + std::string(url) + ": " + std::string(reason));
}

FrameworkError ledger_wait_cancelled() { return internal("approvals ledger wait cancelled"); }

FrameworkError row_vanished_after_conflict() { return internal("pending approval row vanished after Conflict"); }

FrameworkError oneshot_dropped() { return internal("approval oneshot dropped before resolution"); }

FrameworkError unexpected_decision(std::string_view decision) {
  return internal("unexpected approval decision " + quoted(decision));
}

FrameworkError unknown_row_state(std::string_view decision) {
  return internal("pending_approvals row in unknown state " + quoted(decision));
}

FrameworkError click_decision_invalid(std::string_view decision) {
  return internal("approval click decision must be approve or deny, got " + quoted(decision));
}

FrameworkError approval_denied(std::string_view approval_id, std::string_view target_kind,
                               std::string_view target_name, const std::optional<std::string>& reason) {
  // The message names the target and falls back to "no reason given" when there is no reason. For
  // example, target send_mail with reason "spam" reads "human-in-the-loop denied send_mail: spam".
  return FrameworkError(FrameworkErrorCode::ApprovalDenied, "human-in-the-loop denied " + std::string(target_name) +
                                                                ": " + reason.value_or("no reason given"))
      .with_details(denial_details(approval_id, target_kind, target_name, reason));
}

FrameworkError approval_for_other_call(std::string_view approval_id, std::string_view target_kind,
                                      std::string_view target_name) {
  // Uses the ApprovalDenied code, not an internal error, so the call is refused just as if a human
  // had denied it.
  return approval_denied(approval_id, target_kind, target_name,
                         std::string("approval id was issued for a different call"));
}

FrameworkError approval_timed_out(std::string_view approval_id, std::string_view target_kind,
                                  std::string_view target_name, const std::optional<std::string>& reason) {
  // Unlike a denial, the message leaves the reason out; the reason is kept only in the details.
  return FrameworkError(FrameworkErrorCode::ApprovalTimedOut,
                        "human-in-the-loop approval timed out for " + std::string(target_name))
      .with_details(denial_details(approval_id, target_kind, target_name, reason));
}

}  // namespace agent_runtime::hitl
