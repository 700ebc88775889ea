// Workflow schedules in PostgreSQL: the family's steps (sql/dag_schedules.hpp) run on this store.

#include "sql/dag_schedules.hpp"

#include "postgres/driver.hpp"
#include "postgres/pg_storage.hpp"

namespace agent_storage::postgres {

using dag_schedules::CreateDagScheduleRequest;
using dag_schedules::DagScheduleRecord;

// Create, delete and touch go through write_with, while get and list go through read_with; each is
// handed this family's step for Driver and its arguments by move.
StorageResult<DagScheduleRecord> PgStorage::create_dag_schedule(CreateDagScheduleRequest request) {
  return write_with(sql::insert_dag_schedule<Driver>, std::move(request));
}

StorageResult<std::optional<DagScheduleRecord>> PgStorage::get_dag_schedule(std::string tenant_id, std::string name) {
  return read_with(sql::get_dag_schedule_row<Driver>, std::move(tenant_id), std::move(name));
}

// An absent tenant_id is passed to the list step unchanged.
StorageResult<std::vector<DagScheduleRecord>> PgStorage::list_dag_schedules(std::optional<std::string> tenant_id) {
  return read_with(sql::list_dag_schedule_rows<Driver>, std::move(tenant_id));
}

StorageResult<void> PgStorage::delete_dag_schedule(std::string tenant_id, std::string name) {
  return write_with(sql::delete_dag_schedule_row<Driver>, std::move(tenant_id), std::move(name));
}

// The timestamp is passed by value after the two moved keys, in the order the touch step takes
// them.
StorageResult<void> PgStorage::touch_dag_schedule_last_fired(std::string tenant_id, std::string name, Timestamp at) {
  return write_with(sql::touch_dag_schedule_row<Driver>, std::move(tenant_id), std::move(name), at);
}

}  // namespace agent_storage::postgres
