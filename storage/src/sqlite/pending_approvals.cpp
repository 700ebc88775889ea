// Pending approvals in SQLite: one row of `pending_approvals` per parked call, decided at most
// once. The decision reads the row and writes it under the condition that it is still
// "pending", both inside one write of the write queue, so the first decision wins and every
// later one is answered with what was stored.

#include <boost/asio/awaitable.hpp>

#include "sql/row_reader.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"
#include "sqlite/values.hpp"

namespace agent_storage::sqlite {

namespace {

using pending_approvals::ApprovalDecisionOutcome;
using pending_approvals::CreatePendingApprovalRequest;
using pending_approvals::PendingApprovalRecord;
using pending_approvals::RecordApprovalDecisionRequest;

// This list is shared by every select, so `row_to_pending_approval` always finds the columns it
// reads by name.
constexpr std::string_view kApprovalColumns =
    "approval_id, tenant_id, extension_id, target_kind, target_name, args_hash, arguments_json, decision, reason, "
    "requested_at, decided_at, expires_at";
// The one decision text that means undecided. It is written on insert, required by the update's
// guard, and filtered on for recovery.
constexpr std::string_view kPending = "pending";

// For example, rest "WHERE approval_id = ?" gives "SELECT <columns> FROM pending_approvals WHERE
// approval_id = ?".
std::string select_approvals(std::string_view rest) {
  return std::string("SELECT ") + std::string(kApprovalColumns) + " FROM pending_approvals " + std::string(rest);
}

// approval_id is read with `key`, so a bad time in this row names the approval. All texts are read
// before the times are parsed from them, and `finish` returns either the record or the failure
// that wins.
std::expected<PendingApprovalRecord, StorageError> row_to_pending_approval(const Statement& row) {
  sql::RowReader reader(row);
  PendingApprovalRecord approval;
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

// An empty optional means no row has this id. It is not an error here.
std::expected<std::optional<PendingApprovalRecord>, StorageError> select_approval(Connection& connection,
                                                                                   const std::string& approval_id) {
  return select_optional_row<PendingApprovalRecord>(connection, select_approvals("WHERE approval_id = ?"), {approval_id},
                                           row_to_pending_approval);
}

// decision is bound to "pending" while reason and decided_at are written as NULL, whatever the
// request holds for them.
std::expected<PendingApprovalRecord, StorageError> insert_approval(Connection& connection,
                                                                   const CreatePendingApprovalRequest& request) {
  const auto& data = request.data;
  auto inserted = connection.execute(
      "INSERT INTO pending_approvals (approval_id, tenant_id, extension_id, target_kind, target_name, args_hash, "
      "arguments_json, decision, reason, requested_at, decided_at, expires_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, NULL, ?)",
      {request.approval_id, data.tenant_id, data.extension_id, data.target_kind, data.target_name, data.args_hash,
       data.arguments_json, std::string(kPending), time_value(data.requested_at), time_value(data.expires_at)});
  if (!inserted) {
    // An existing id is refused as a Conflict, and the stored row is left as it was.
    if (inserted.error().is_unique_violation()) {
      return std::unexpected(StorageError(StorageErrorCode::Conflict, "pending approval already exists")
                                 .with_detail("approval_id", request.approval_id));
    }
    return std::unexpected(query_err(inserted.error()));
  }
  // Every approval starts undecided, whatever the request's data says of the decision.
  PendingApprovalRecord stored{request.approval_id, request.data, std::nullopt};
  stored.data.decision = kPending;
  stored.data.reason.reset();
  return stored;
}

// Example: a stored "deny" with a requested "approve" gives AlreadyDecidedDifferent. Either way
// the stored record is returned, so the caller sees the decision that stands.
ApprovalDecisionOutcome already_decided(PendingApprovalRecord stored, const std::string& requested) {
  const auto kind = stored.data.decision == requested ? ApprovalDecisionOutcome::Kind::AlreadyDecidedSame
                                                      : ApprovalDecisionOutcome::Kind::AlreadyDecidedDifferent;
  return ApprovalDecisionOutcome{kind, std::move(stored)};
}

// Reads the row, refuses a missing one with NotFound, then writes only if the row is still
// pending. All of this runs inside the single `write` that `record_approval_decision` queues.
std::expected<ApprovalDecisionOutcome, StorageError> decide(Connection& connection,
                                                            const RecordApprovalDecisionRequest& request) {
  auto stored = select_approval(connection, request.approval_id);
  if (!stored) {
    return std::unexpected(std::move(stored).error());
  }
  if (!*stored) {
    return std::unexpected(StorageError(StorageErrorCode::NotFound, "pending approval not found")
                               .with_detail("approval_id", request.approval_id));
  }
  // Any stored decision other than "pending" counts as decided; nothing is written then.
  if ((*stored)->data.decision != kPending) {
    return already_decided(std::move(**stored), request.decision);
  }
  // The extra `decision = ?` guard means a row decided since the read is left unchanged, and the
  // update then reports zero changed rows.
  auto updated = connection.execute(
      "UPDATE pending_approvals SET decision = ?, reason = ?, decided_at = ? WHERE approval_id = ? AND decision = ?",
      {request.decision, nullable(request.reason), time_value(request.decided_at), request.approval_id,
       std::string(kPending)});
  if (!updated) {
    return std::unexpected(query_err(updated.error()));
  }
  // The returned record is the earlier read with the request's decision, reason and time applied.
  // It is not read back.
  if (*updated > 0) {
    PendingApprovalRecord decided = std::move(**stored);
    decided.data.decision = request.decision;
    decided.data.reason = request.reason;
    decided.decided_at = request.decided_at;
    return ApprovalDecisionOutcome{ApprovalDecisionOutcome::Kind::Applied, std::move(decided)};
  }
  // The guard of the update found the row decided: the winner's decision is the answer.
  auto again = select_approval(connection, request.approval_id);
  if (!again) {
    return std::unexpected(std::move(again).error());
  }
  // The row was present at the first read. If it is gone now, an outcome cannot be reported, so
  // this is an InvariantViolation.
  if (!*again) {
    return std::unexpected(
        StorageError(StorageErrorCode::InvariantViolation, "pending approval row vanished mid-decision")
            .with_detail("approval_id", request.approval_id));
  }
  return already_decided(std::move(**again), request.decision);
}

}  // namespace

// Goes through `write`, so the insert is queued with other writes.
StorageResult<PendingApprovalRecord> SqliteStorage::create_pending_approval(CreatePendingApprovalRequest request) {
  std::function<std::expected<PendingApprovalRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_approval(connection, request); };
  co_return co_await write<PendingApprovalRecord>(std::move(body));
}

// Read-only, so it goes through `run`, not the write queue.
StorageResult<std::optional<PendingApprovalRecord>> SqliteStorage::get_pending_approval(std::string approval_id) {
  std::function<std::expected<std::optional<PendingApprovalRecord>, StorageError>(Connection&)> body =
      [approval_id = std::move(approval_id)](Connection& connection) {
        return select_approval(connection, approval_id);
      };
  co_return co_await run<std::optional<PendingApprovalRecord>>(std::move(body));
}

// Any word other than "approve" or "deny" is refused before a write is queued. For example,
// "pending" here would otherwise pass the guard and leave the row undecided.
StorageResult<ApprovalDecisionOutcome> SqliteStorage::record_approval_decision(RecordApprovalDecisionRequest request) {
  // The decision word is checked before anything is read.
  if (request.decision != "approve" && request.decision != "deny") {
    co_return std::unexpected(
        StorageError(StorageErrorCode::InvariantViolation, "record_approval_decision: decision must be approve or deny")
            .with_detail("decision", request.decision));
  }
  std::function<std::expected<ApprovalDecisionOutcome, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return decide(connection, request); };
  co_return co_await write<ApprovalDecisionOutcome>(std::move(body));
}

// Only undecided approvals are listed, the oldest request first.
StorageResult<std::vector<PendingApprovalRecord>> SqliteStorage::list_pending_approvals_for_recovery() {
  std::function<std::expected<std::vector<PendingApprovalRecord>, StorageError>(Connection&)> body =
      [](Connection& connection) {
        return select_rows<PendingApprovalRecord>(connection,
                                                  select_approvals("WHERE decision = ? ORDER BY requested_at ASC"),
                                                  {std::string(kPending)}, row_to_pending_approval);
      };
  co_return co_await run<std::vector<PendingApprovalRecord>>(std::move(body));
}

}  // namespace agent_storage::sqlite
