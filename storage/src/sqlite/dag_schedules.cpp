// Workflow schedules in SQLite: the family's steps (sql/dag_schedules.hpp) run on this store.

#include "sql/dag_schedules.hpp"

#include "sqlite/driver.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

using dag_schedules::CreateDagScheduleRequest;
using dag_schedules::DagScheduleRecord;

// Schedules are keyed by (tenant_id, name), so a name is unique only within its tenant. The schema
// supplies tz 'UTC', max_inflight 1 and missed_fire_policy 'skip' as defaults.
StorageResult<DagScheduleRecord> SqliteStorage::create_dag_schedule(CreateDagScheduleRequest request) {
  return write_with(sql::insert_dag_schedule<Driver>, std::move(request));
}

// The lookup uses the full primary key. The optional in the result leaves room for a missing
// schedule.
StorageResult<std::optional<DagScheduleRecord>> SqliteStorage::get_dag_schedule(std::string tenant_id,
                                                                                std::string name) {
  return read_with(sql::get_dag_schedule_row<Driver>, std::move(tenant_id), std::move(name));
}

// A null tenant_id passes to the list step unchanged. A tenant index exists on dag_schedules.
StorageResult<std::vector<DagScheduleRecord>> SqliteStorage::list_dag_schedules(std::optional<std::string> tenant_id) {
  return read_with(sql::list_dag_schedule_rows<Driver>, std::move(tenant_id));
}

// The row is deleted by the same (tenant_id, name) key that created it.
StorageResult<void> SqliteStorage::delete_dag_schedule(std::string tenant_id, std::string name) {
  return write_with(sql::delete_dag_schedule_row<Driver>, std::move(tenant_id), std::move(name));
}

// last_fired_at is nullable with no default, so a schedule has no value there until one is stored.
StorageResult<void> SqliteStorage::touch_dag_schedule_last_fired(std::string tenant_id, std::string name,
                                                                 Timestamp at) {
  return write_with(sql::touch_dag_schedule_row<Driver>, std::move(tenant_id), std::move(name), at);
}

}  // namespace agent_storage::sqlite
