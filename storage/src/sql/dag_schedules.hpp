/*
 * Maps dag schedule records to and from SQL rows for either driver. select_dag_schedules gives the
 * column prefix that row_to_dag_schedule decodes, and the get and list helpers join the two
 * through the shared tenant-row helpers. Insertion encodes the worker list before touching the
 * database and writes the row with a NULL last-fire mark. It then returns a record built from the
 * request rather than one read back. Deletion and the last-fired touch address a row by tenant and
 * name only.
 */
#pragma once

// Workflow schedules, the same in both backends: one row of `dag_schedules` per (tenant, name)
// with its cron definition; only `last_fired_at` changes after creation. The worker list is
// kept as a compact JSON array, NULL when empty; a NULL input reads as "{}". `Db` is a driver
// (`sqlite::Driver`, `postgres::Driver`); each function runs on the calling thread with the
// connection it is given, and the contracts are those of `Storage`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/dag_schedules.hpp"
#include "sql/json_columns.hpp"
#include "sql/row_reader.hpp"
#include "sql/tenant_rows.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM dag_schedules ", to be continued by a condition or an order.
inline std::string select_dag_schedules() {
  // The trailing space lets a caller append a WHERE or ORDER BY clause directly. When the table
  // changes, keep this column list, the INSERT below and the names read in row_to_dag_schedule in
  // step.
  return "SELECT name, tenant_id, source, cron_expr, tz, target, worker_list, input_json, max_inflight, "
         "missed_fire_policy, description, last_fired_at, created_at, created_by_api_key_id FROM dag_schedules ";
}

template <typename Row>
std::expected<dag_schedules::DagScheduleRecord, error::StorageError> row_to_dag_schedule(const Row& row) {
  // Columns that need parsing (worker list, input, both times) are read raw first and parsed only
  // after every column is read. The final finish yields either the record or a StorageError, so no
  // single read is checked here.
  RowReader reader(row);
  dag_schedules::DagScheduleRecord schedule;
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
  data.input_json = input_json.value_or("{}");
  schedule.created_at = reader.parse_time(created_at);
  schedule.last_fired_at = reader.parse_optional_time(last_fired_at);
  return std::move(reader).finish(std::move(schedule));
}

template <typename Db>
std::expected<dag_schedules::DagScheduleRecord, error::StorageError> insert_dag_schedule(
    typename Db::Connection& connection, const dag_schedules::CreateDagScheduleRequest& request) {
  // The clock is read once, so the stored created_at text and the returned record hold the same
  // instant.
  const auto created_at = agent_proto::time::now();
  auto worker_list = encode_optional_text_list(request.data.worker_list);
  // An encoding failure returns before any statement runs, so nothing is written.
  if (!worker_list) {
    return std::unexpected(std::move(worker_list).error());
  }
  const auto& data = request.data;
  // The thirteen parameters fill $1 to $13 in order and skip last_fired_at, which is the literal
  // NULL of a schedule that has never fired. max_inflight is widened to int64 for binding.
  auto inserted = Db::execute(
      connection,
      "INSERT INTO dag_schedules (name, tenant_id, source, cron_expr, tz, target, worker_list, input_json, "
      "max_inflight, missed_fire_policy, description, last_fired_at, created_at, created_by_api_key_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, NULL, $12, $13)",
      {request.name, request.tenant_id, data.source, data.cron_expr, data.tz, Db::nullable(data.target),
       Db::nullable(*worker_list), data.input_json, std::int64_t{data.max_inflight}, data.missed_fire_policy,
       Db::nullable(data.description), format_ts(created_at), Db::nullable(request.created_by_api_key_id)});
  if (!inserted) {
    // Only a taken primary key becomes Conflict, with name and tenant as details. On SQLite any
    // unique violation counts, since it names no constraint. Every other failure goes through
    // query_err.
    if (inserted.error().is_duplicate_of({"dag_schedules_pkey"})) {
      return std::unexpected(error::StorageError(error::StorageErrorCode::Conflict, "dag schedule already exists")
                                 .with_detail("name", request.name)
                                 .with_detail("tenant_id", request.tenant_id));
    }
    return std::unexpected(Db::query_err(inserted.error()));
  }
  // The positional order is name, tenant, data, last_fired_at, created_at, creator key; the
  // nullopt matches the NULL just written.
  return dag_schedules::DagScheduleRecord{request.name, request.tenant_id, request.data,
                                          std::nullopt, created_at,        request.created_by_api_key_id};
}

template <typename Db>
std::expected<std::optional<dag_schedules::DagScheduleRecord>, error::StorageError> get_dag_schedule_row(
    typename Db::Connection& connection, const std::string& tenant_id, const std::string& name) {
  return get_tenant_row<Db, dag_schedules::DagScheduleRecord>(connection, select_dag_schedules(), tenant_id, name,
                                                              row_to_dag_schedule<typename Db::Row>);
}

template <typename Db>
std::expected<std::vector<dag_schedules::DagScheduleRecord>, error::StorageError> list_dag_schedule_rows(
    typename Db::Connection& connection, const std::optional<std::string>& tenant_id) {
  return list_tenant_rows<Db, dag_schedules::DagScheduleRecord>(connection, select_dag_schedules(), tenant_id,
                                                                row_to_dag_schedule<typename Db::Row>);
}

template <typename Db>
std::expected<void, error::StorageError> delete_dag_schedule_row(typename Db::Connection& connection,
                                                                 const std::string& tenant_id,
                                                                 const std::string& name) {
  // The text is the not-found message handed to delete_tenant_row; the placeholders take
  // tenant_id, then name.
  return delete_tenant_row<Db>(connection, "DELETE FROM dag_schedules WHERE tenant_id = $1 AND name = $2",
                               "dag schedule not found for delete", tenant_id, name);
}

// A missing schedule changes nothing; an earlier time moves the mark back.
template <typename Db>
std::expected<void, error::StorageError> touch_dag_schedule_row(typename Db::Connection& connection,
                                                                const std::string& tenant_id, const std::string& name,
                                                                agent_proto::time::Timestamp at) {
  // The UPDATE has no condition on the current value and the affected-row count is not checked,
  // which is why both cases above hold.
  return Db::run_statement(connection, "UPDATE dag_schedules SET last_fired_at = $1 WHERE tenant_id = $2 AND name = $3",
                           {format_ts(at), tenant_id, name});
}

}  // namespace agent_storage::sql
