// Pending approvals in PostgreSQL: the family's steps (sql/pending_approvals.hpp) run on this store.

#include "sql/pending_approvals.hpp"

#include "postgres/driver.hpp"
#include "postgres/pg_storage.hpp"

namespace agent_storage::postgres {

using pending_approvals::ApprovalDecisionOutcome;
using pending_approvals::CreatePendingApprovalRequest;
using pending_approvals::PendingApprovalRecord;
using pending_approvals::RecordApprovalDecisionRequest;

// Each method forwards to a step from sql/pending_approvals.hpp instantiated for this store's
// Driver, with the argument moved in; creating and deciding go through write_with, and reading and
// listing go through read_with.
StorageResult<PendingApprovalRecord> PgStorage::create_pending_approval(CreatePendingApprovalRequest request) {
  return write_with(sql::insert_pending_approval<Driver>, std::move(request));
}

StorageResult<std::optional<PendingApprovalRecord>> PgStorage::get_pending_approval(std::string approval_id) {
  return read_with(sql::get_pending_approval_row<Driver>, std::move(approval_id));
}

// Deciding yields an ApprovalDecisionOutcome rather than the updated record.
StorageResult<ApprovalDecisionOutcome> PgStorage::record_approval_decision(RecordApprovalDecisionRequest request) {
  return write_with(sql::decide_pending_approval<Driver>, std::move(request));
}

// Takes no arguments: the step selects the rows itself.
StorageResult<std::vector<PendingApprovalRecord>> PgStorage::list_pending_approvals_for_recovery() {
  return read_with(sql::list_pending_approval_rows<Driver>);
}

}  // namespace agent_storage::postgres
