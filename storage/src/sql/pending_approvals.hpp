#pragma once

// Pending approvals, the same in both backends: one row of `pending_approvals` per parked call,
// decided at most once. A decision reads the row and writes it under the condition that it is
// still "pending", so of racing deciders the first wins and every later one is answered with
// what was stored. `Db` is a driver (`sqlite::Driver`, `postgres::Driver`); each function runs
// on the calling thread with the connection it is given, and the contracts are those of
// `Storage`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_storage/pending_approvals.hpp"
#include "sql/row_reader.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// The decision every approval starts with.
inline constexpr std::string_view kPendingDecision = "pending";

// "SELECT <columns> FROM pending_approvals " followed by `rest`.
inline std::string select_pending_approvals(std::string_view rest) {
  return "SELECT approval_id, tenant_id, extension_id, target_kind, target_name, args_hash, arguments_json, "
         "decision, reason, requested_at, decided_at, expires_at FROM pending_approvals " +
         std::string(rest);
}

// The approvals still pending, oldest request first; "$1" is the pending decision.
inline std::string recovery_listing() {
  return select_pending_approvals("WHERE decision = $1 ORDER BY requested_at ASC");
}

template <typename Row>
std::expected<pending_approvals::PendingApprovalRecord, error::StorageError> row_to_pending_approval(const Row& row) {
  RowReader reader(row);
  pending_approvals::PendingApprovalRecord approval;
  approval.approval_id = reader.key("approval_id");
  auto& data = approval.data;
  data.tenant_id = reader.text("tenant_id");
  data.extension_id = reader.text("extension_id");
  data.target_kind = reader.text("target_kind");
  data.target_name = reader.text("target_name");
  data.args_hash = reader.text("args_hash");
  data.arguments_json = reader.text("arguments_json");
  data.decision = reader.text("decision");
  data.reason = reader.optional_text("reason");
  const std::string requested_at = reader.text("requested_at");
  const auto decided_at = reader.optional_text("decided_at");
  const std::string expires_at = reader.text("expires_at");
  data.requested_at = reader.parse_time(requested_at);
  approval.decided_at = reader.parse_optional_time(decided_at);
  data.expires_at = reader.parse_time(expires_at);
  return std::move(reader).finish(std::move(approval));
}

// InvariantViolation "record_approval_decision: decision must be approve or deny" (detail
// "decision") unless `decision` is exactly "approve" or "deny".
[[nodiscard]] inline std::expected<void, error::StorageError> check_decision_word(const std::string& decision) {
  if (decision != "approve" && decision != "deny") {
    return std::unexpected(error::StorageError(error::StorageErrorCode::InvariantViolation,
                                               "record_approval_decision: decision must be approve or deny")
                               .with_detail("decision", decision));
  }
  return {};
}

template <typename Db>
std::expected<std::optional<pending_approvals::PendingApprovalRecord>, error::StorageError> get_pending_approval_row(
    typename Db::Connection& connection, const std::string& approval_id) {
  return Db::template select_optional_row<pending_approvals::PendingApprovalRecord>(
      connection, select_pending_approvals("WHERE approval_id = $1"), {approval_id},
      row_to_pending_approval<typename Db::Row>);
}

// A row's key and its record or decoding error; never fails, so a listing reads every row.
template <typename Row>
std::expected<pending_approvals::PendingApprovalRow, error::StorageError> row_to_pending_approval_row(const Row& row) {
  auto key = row.text("approval_id");
  return pending_approvals::PendingApprovalRow{key ? std::move(*key) : std::string(), row_to_pending_approval(row)};
}

template <typename Db>
std::expected<std::vector<pending_approvals::PendingApprovalRecord>, error::StorageError> list_pending_approval_rows(
    typename Db::Connection& connection) {
  return Db::template select_rows<pending_approvals::PendingApprovalRecord>(
      connection, recovery_listing(), {std::string(kPendingDecision)}, row_to_pending_approval<typename Db::Row>);
}

template <typename Db>
std::expected<std::vector<pending_approvals::PendingApprovalRow>, error::StorageError> scan_pending_approval_rows(
    typename Db::Connection& connection) {
  return Db::template select_rows<pending_approvals::PendingApprovalRow>(
      connection, recovery_listing(), {std::string(kPendingDecision)}, row_to_pending_approval_row<typename Db::Row>);
}

// Every approval starts undecided, whatever the request's data says of the decision.
template <typename Db>
std::expected<pending_approvals::PendingApprovalRecord, error::StorageError> insert_pending_approval(
    typename Db::Connection& connection, const pending_approvals::CreatePendingApprovalRequest& request) {
  const auto& data = request.data;
  auto inserted = Db::execute(
      connection,
      "INSERT INTO pending_approvals (approval_id, tenant_id, extension_id, target_kind, target_name, args_hash, "
      "arguments_json, decision, reason, requested_at, decided_at, expires_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULL, $9, NULL, $10)",
      {request.approval_id, data.tenant_id, data.extension_id, data.target_kind, data.target_name, data.args_hash,
       data.arguments_json, std::string(kPendingDecision), format_ts(data.requested_at), format_ts(data.expires_at)});
  if (!inserted) {
    if (inserted.error().is_duplicate_of({"pending_approvals_pkey"})) {
      return std::unexpected(error::StorageError(error::StorageErrorCode::Conflict, "pending approval already exists")
                                 .with_detail("approval_id", request.approval_id));
    }
    return std::unexpected(Db::query_err(inserted.error()));
  }
  pending_approvals::PendingApprovalRecord stored{request.approval_id, request.data, std::nullopt};
  stored.data.decision = kPendingDecision;
  stored.data.reason.reset();
  return stored;
}

// The answer to a decision on a row already decided.
[[nodiscard]] inline pending_approvals::ApprovalDecisionOutcome already_decided(
    pending_approvals::PendingApprovalRecord stored, const std::string& requested) {
  using Kind = pending_approvals::ApprovalDecisionOutcome::Kind;
  const auto kind = stored.data.decision == requested ? Kind::AlreadyDecidedSame : Kind::AlreadyDecidedDifferent;
  return pending_approvals::ApprovalDecisionOutcome{kind, std::move(stored)};
}

// Records a decision: checks its word before any statement, reads the row, writes the decision
// while the row is still pending, and answers a lost race from a second read.
template <typename Db>
std::expected<pending_approvals::ApprovalDecisionOutcome, error::StorageError> decide_pending_approval(
    typename Db::Connection& connection, const pending_approvals::RecordApprovalDecisionRequest& request) {
  if (auto checked = check_decision_word(request.decision); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto stored = get_pending_approval_row<Db>(connection, request.approval_id);
  if (!stored) {
    return std::unexpected(std::move(stored).error());
  }
  if (!*stored) {
    return std::unexpected(error::StorageError(error::StorageErrorCode::NotFound, "pending approval not found")
                               .with_detail("approval_id", request.approval_id));
  }
  // Any stored decision other than "pending" counts as decided; nothing is written then.
  if ((*stored)->data.decision != kPendingDecision) {
    return already_decided(std::move(**stored), request.decision);
  }
  auto updated =
      Db::execute(connection,
                  "UPDATE pending_approvals SET decision = $1, reason = $2, decided_at = $3 WHERE approval_id = $4 "
                  "AND decision = $5",
                  {request.decision, Db::nullable(request.reason), format_ts(request.decided_at), request.approval_id,
                   std::string(kPendingDecision)});
  if (!updated) {
    return std::unexpected(Db::query_err(updated.error()));
  }
  if (*updated > 0) {
    pending_approvals::PendingApprovalRecord decided = std::move(**stored);
    decided.data.decision = request.decision;
    decided.data.reason = request.reason;
    decided.decided_at = request.decided_at;
    return pending_approvals::ApprovalDecisionOutcome{pending_approvals::ApprovalDecisionOutcome::Kind::Applied,
                                                      std::move(decided)};
  }
  // The guard of the update found the row decided: the winner's decision is the answer.
  auto again = get_pending_approval_row<Db>(connection, request.approval_id);
  if (!again) {
    return std::unexpected(std::move(again).error());
  }
  if (!*again) {
    return std::unexpected(
        error::StorageError(error::StorageErrorCode::InvariantViolation, "pending approval row vanished mid-decision")
            .with_detail("approval_id", request.approval_id));
  }
  return already_decided(std::move(**again), request.decision);
}

}  // namespace agent_storage::sql
