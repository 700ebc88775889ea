// Durable runs in SQLite: the family's steps (sql/dag_runs.hpp) run on this store; a prune
// removes runs and their events in one transaction.

#include "sql/dag_runs.hpp"

#include "sqlite/driver.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

using dag_runs::AppendDagNodeEventRequest;
using dag_runs::CreateDagRunRequest;
using dag_runs::DagNodeEventRecord;
using dag_runs::DagRunRecord;
using dag_runs::DagRunStatus;

// dag_runs is keyed by run_id alone, so a run's id must be unique across all tenants, not only
// within one.
StorageResult<DagRunRecord> SqliteStorage::create_dag_run(CreateDagRunRequest request) {
  return write_with(sql::insert_dag_run<Driver>, std::move(request));
}

// The lookup is by run_id only; no tenant is involved.
StorageResult<std::optional<DagRunRecord>> SqliteStorage::get_dag_run(std::string run_id) {
  return read_with(sql::get_dag_run_row<Driver>, std::move(run_id));
}

// tenant_id, statuses and limit go straight to the list step. The schema indexes dag_runs on
// (tenant_id, status).
StorageResult<std::vector<DagRunRecord>> SqliteStorage::list_dag_runs(std::optional<std::string> tenant_id,
                                                                      std::vector<DagRunStatus> statuses,
                                                                      std::int64_t limit) {
  return read_with(sql::list_dag_run_rows<Driver>, std::move(tenant_id), std::move(statuses), limit);
}

// run_id, status, the optional flag and the timestamp are forwarded as given, in one write.
StorageResult<void> SqliteStorage::update_dag_run_status(std::string run_id, DagRunStatus status,
                                                         std::optional<bool> was_resumed, Timestamp at) {
  return write_with(sql::set_dag_run_status<Driver>, std::move(run_id), status, was_resumed, at);
}

// Each node event has its own event_id key and an attempt number that defaults to 1.
StorageResult<DagNodeEventRecord> SqliteStorage::append_dag_node_event(AppendDagNodeEventRequest request) {
  return write_with(sql::insert_dag_node_event<Driver>, std::move(request));
}

// The (run_id, created_at) index covers reading one run's events in time order.
StorageResult<std::vector<DagNodeEventRecord>> SqliteStorage::list_dag_node_events(std::string run_id) {
  return read_with(sql::list_dag_node_event_rows<Driver>, std::move(run_id));
}

// The node-event foreign key has no ON DELETE action, so the database does not remove events with
// their run. The transaction keeps a prune from leaving runs or events half removed, and the
// result is a count.
StorageResult<std::uint64_t> SqliteStorage::prune_dag_runs_before(Timestamp cutoff) {
  return write_atomically_with(sql::prune_dag_runs<Driver>, cutoff);
}

}  // namespace agent_storage::sqlite
