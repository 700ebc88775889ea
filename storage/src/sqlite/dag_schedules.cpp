// Workflow schedules in SQLite: one row of `dag_schedules` per (tenant, name) with its cron
// definition; only `last_fired_at` changes after creation.

#include <boost/asio/awaitable.hpp>

#include "sql/row_reader.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"
#include "sqlite/tenant_rows.hpp"
#include "sqlite/values.hpp"

namespace agent_storage::sqlite {

namespace {

using dag_schedules::CreateDagScheduleRequest;
using dag_schedules::DagScheduleRecord;

constexpr std::string_view kScheduleColumns =
    "name, tenant_id, source, cron_expr, tz, target, worker_list, input_json, max_inflight, missed_fire_policy, "
    "description, last_fired_at, created_at, created_by_api_key_id";

// The input of a schedule whose `input_json` column is NULL.
constexpr std::string_view kEmptyInput = "{}";

// "SELECT <columns> FROM dag_schedules ", to be continued by a condition or an order.
std::string select_schedules() {
  return std::string("SELECT ") + std::string(kScheduleColumns) + " FROM dag_schedules ";
}

std::expected<DagScheduleRecord, StorageError> row_to_dag_schedule(const Statement& row) {
  sql::RowReader reader(row);
  DagScheduleRecord schedule;
  schedule.name = reader.key("name");
  schedule.tenant_id = reader.key("tenant_id");
  auto& data = schedule.data;
  data.source = reader.text("source");
  data.cron_expr = reader.text("cron_expr");
  data.tz = reader.text("tz");
  data.target = reader.optional_text("target");
  const auto worker_list = reader.optional_text("worker_list");
  const auto input_json = reader.optional_text("input_json");
  // The limit is kept as the low 32 bits of the stored integer.
  data.max_inflight = static_cast<std::uint32_t>(reader.int64("max_inflight"));
  data.missed_fire_policy = reader.text("missed_fire_policy");
  data.description = reader.optional_text("description");
  const auto last_fired_at = reader.optional_text("last_fired_at");
  const std::string created_at = reader.text("created_at");
  schedule.created_by_api_key_id = reader.optional_text("created_by_api_key_id");
  data.worker_list = reader.parse_text_list(worker_list);
  data.input_json = input_json.value_or(std::string(kEmptyInput));
  schedule.created_at = reader.parse_time(created_at);
  schedule.last_fired_at = reader.parse_optional_time(last_fired_at);
  return std::move(reader).finish(std::move(schedule));
}

std::expected<DagScheduleRecord, StorageError> insert_schedule(Connection& connection,
                                                               const CreateDagScheduleRequest& request) {
  const Timestamp created_at = agent_proto::time::now();
  auto worker_list = text_list_value(request.data.worker_list);
  if (!worker_list) {
    return std::unexpected(std::move(worker_list).error());
  }
  const auto& data = request.data;
  auto inserted = connection.execute(
      "INSERT INTO dag_schedules (name, tenant_id, source, cron_expr, tz, target, worker_list, input_json, "
      "max_inflight, missed_fire_policy, description, last_fired_at, created_at, created_by_api_key_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
      {request.name, request.tenant_id, data.source, data.cron_expr, data.tz, nullable(data.target), *worker_list,
       data.input_json, std::int64_t{data.max_inflight}, data.missed_fire_policy, nullable(data.description),
       time_value(created_at), nullable(request.created_by_api_key_id)});
  if (!inserted) {
    if (inserted.error().is_unique_violation()) {
      return std::unexpected(StorageError(StorageErrorCode::Conflict, "dag schedule already exists")
                                 .with_detail("name", request.name)
                                 .with_detail("tenant_id", request.tenant_id));
    }
    return std::unexpected(query_err(inserted.error()));
  }
  return DagScheduleRecord{request.name, request.tenant_id, request.data, std::nullopt, created_at,
                           request.created_by_api_key_id};
}

}  // namespace

StorageResult<DagScheduleRecord> SqliteStorage::create_dag_schedule(CreateDagScheduleRequest request) {
  std::function<std::expected<DagScheduleRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_schedule(connection, request); };
  co_return co_await write<DagScheduleRecord>(std::move(body));
}

StorageResult<std::optional<DagScheduleRecord>> SqliteStorage::get_dag_schedule(std::string tenant_id,
                                                                                std::string name) {
  std::function<std::expected<std::optional<DagScheduleRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name)](Connection& connection) {
        return get_tenant_row<DagScheduleRecord>(connection, select_schedules(), tenant_id, name, row_to_dag_schedule);
      };
  co_return co_await run<std::optional<DagScheduleRecord>>(std::move(body));
}

StorageResult<std::vector<DagScheduleRecord>> SqliteStorage::list_dag_schedules(std::optional<std::string> tenant_id) {
  std::function<std::expected<std::vector<DagScheduleRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id)](Connection& connection) {
        return list_tenant_rows<DagScheduleRecord>(connection, select_schedules(), tenant_id, row_to_dag_schedule);
      };
  co_return co_await run<std::vector<DagScheduleRecord>>(std::move(body));
}

StorageResult<void> SqliteStorage::delete_dag_schedule(std::string tenant_id, std::string name) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name)](Connection& connection) {
        return delete_tenant_row(connection, "DELETE FROM dag_schedules WHERE tenant_id = ? AND name = ?",
                                 "dag schedule not found for delete", tenant_id, name);
      };
  co_return co_await write<void>(std::move(body));
}

StorageResult<void> SqliteStorage::touch_dag_schedule_last_fired(std::string tenant_id, std::string name,
                                                                 Timestamp at) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name), at](Connection& connection) {
        // A missing schedule changes nothing; an earlier time moves the mark back.
        return update_tenant_row(connection,
                                 "UPDATE dag_schedules SET last_fired_at = ? WHERE tenant_id = ? AND name = ?",
                                 {time_value(at), tenant_id, name});
      };
  co_return co_await write<void>(std::move(body));
}

}  // namespace agent_storage::sqlite
