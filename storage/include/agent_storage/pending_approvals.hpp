#pragma once

// Parked human-in-the-loop approvals. An approval is born "pending" and is decided once,
// "approve" or "deny"; the first decision wins and every later one is answered with the stored
// outcome. Rows are never deleted through the store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/error.hpp"

namespace agent_storage::pending_approvals {

struct PendingApprovalData {
  std::string tenant_id;
  std::string extension_id;
  std::string target_kind;  // "tool" or "skill"
  std::string target_name;
  std::string args_hash;
  std::string arguments_json;
  std::string decision = "pending";  // "pending", "approve" or "deny"
  std::optional<std::string> reason;
  agent_proto::time::Timestamp requested_at{};
  agent_proto::time::Timestamp expires_at{};

  friend bool operator==(const PendingApprovalData&, const PendingApprovalData&) = default;
};

struct PendingApprovalRecord {
  std::string approval_id;  // unique
  PendingApprovalData data;
  std::optional<agent_proto::time::Timestamp> decided_at;

  friend bool operator==(const PendingApprovalRecord&, const PendingApprovalRecord&) = default;
};

// One row of a listing that reads its rows one by one: the row's key, and its record or what
// kept the row from being read (the error a whole listing would fail with). The key is empty
// when even it cannot be read.
struct PendingApprovalRow {
  std::string approval_id;
  std::expected<PendingApprovalRecord, error::StorageError> record;
};

// The store writes decision "pending" and no reason, whatever `data` holds for them.
struct CreatePendingApprovalRequest {
  std::string approval_id;
  PendingApprovalData data;
};

struct RecordApprovalDecisionRequest {
  std::string approval_id;
  std::string decision;  // "approve" or "deny", exactly
  std::optional<std::string> reason;
  agent_proto::time::Timestamp decided_at{};
};

// The answer of a decision, with the approval as stored after the call.
struct ApprovalDecisionOutcome {
  enum class Kind : std::uint8_t {
    Applied,  // this call decided the approval
    AlreadyDecidedSame,  // it was decided before with the same decision; nothing written
    AlreadyDecidedDifferent,  // it was decided before with the other decision; nothing written
  };
  Kind kind = Kind::Applied;
  PendingApprovalRecord record;

  friend bool operator==(const ApprovalDecisionOutcome&, const ApprovalDecisionOutcome&) = default;
};

}  // namespace agent_storage::pending_approvals
