#pragma once

// Every error the approvals coordinator and its two requests make, each built in one place with
// its code, exact wording and detail keys: the ledger that cannot be opened or migrated, a
// storage failure converted (`storage_err`), the denial and the time-out of a held call, and the
// internal failures of a wait or a click. None is retryable or carries partial output. Names,
// reasons and decision texts are inserted as they are, never escaped.

#include <optional>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_storage/error.hpp"

namespace agent_runtime::hitl {

// The storage failure `error` as the runtime reports it: its message unchanged; REGISTRY_NOT_FOUND
// for the storage code NotFound, INTERNAL_ERROR for every other code; details {"storage_code":
// the code's name}. The storage error's own details are not carried over. Pure.
[[nodiscard]] agent_proto::FrameworkError storage_err(const agent_storage::error::StorageError& error);

// INTERNAL_ERROR "HITL storage open failed at {url}: {reason}", no details. `url` must already
// have its password hidden.
[[nodiscard]] agent_proto::FrameworkError ledger_open_failed(std::string_view url, std::string_view reason);

// INTERNAL_ERROR "HITL storage migrate failed at {url}: {reason}", no details; `url` as above.
[[nodiscard]] agent_proto::FrameworkError ledger_migrate_failed(std::string_view url, std::string_view reason);

// INTERNAL_ERROR "approvals ledger wait cancelled": the task waiting for the ledger's lock was
// cancelled before it got the lock.
[[nodiscard]] agent_proto::FrameworkError ledger_wait_cancelled();

// INTERNAL_ERROR "pending approval row vanished after Conflict".
[[nodiscard]] agent_proto::FrameworkError row_vanished_after_conflict();

// INTERNAL_ERROR "approval oneshot dropped before resolution".
[[nodiscard]] agent_proto::FrameworkError oneshot_dropped();

// INTERNAL_ERROR "unexpected approval decision '{decision}'".
[[nodiscard]] agent_proto::FrameworkError unexpected_decision(std::string_view decision);

// INTERNAL_ERROR "pending_approvals row in unknown state '{decision}'".
[[nodiscard]] agent_proto::FrameworkError unknown_row_state(std::string_view decision);

// INTERNAL_ERROR "approval click decision must be approve or deny, got '{decision}'".
[[nodiscard]] agent_proto::FrameworkError click_decision_invalid(std::string_view decision);

// APPROVAL_DENIED "human-in-the-loop denied {target_name}: {reason, or "no reason given"}";
// details {"approval_id", "reason" (the reason, or null), "target_kind", "target_name"}.
[[nodiscard]] agent_proto::FrameworkError approval_denied(std::string_view approval_id, std::string_view target_kind,
                                                          std::string_view target_name,
                                                          const std::optional<std::string>& reason);

// APPROVAL_DENIED "human-in-the-loop denied {target_name}: approval id was issued for a different
// call", details as `approval_denied` with that reason: the approval id names a record of
// another call (kind, name, arguments digest or tenant differ).
[[nodiscard]] agent_proto::FrameworkError approval_for_other_call(std::string_view approval_id,
                                                                  std::string_view target_kind,
                                                                  std::string_view target_name);

// APPROVAL_TIMED_OUT "human-in-the-loop approval timed out for {target_name}"; details as
// `approval_denied`.
[[nodiscard]] agent_proto::FrameworkError approval_timed_out(std::string_view approval_id,
                                                             std::string_view target_kind,
                                                             std::string_view target_name,
                                                             const std::optional<std::string>& reason);

}  // namespace agent_runtime::hitl
