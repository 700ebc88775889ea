#pragma once

// The audit log, the same in both backends: appending a record, listing an organisation's
// records after a cursor and pruning old records of every organisation, a batch at a time. The cursor and the
// cut-off are compared with the stored `created_at` as text (byte order), which orders as time
// because every stored time has the one written form. `Db` is a driver (`sqlite::Driver`,
// `postgres::Driver`); each function runs on the calling thread with the connection it is
// given, and the contracts are those of `Storage`.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/audit_log.hpp"
#include "sql/prune_batch.hpp"
#include "sql/row_reader.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM audit_log ", to be continued by a condition or an order.
inline std::string select_audit_log() {
  return "SELECT id, org_id, principal_id, extension_handle, rpc_method, request_summary, response_status, "
         "latency_ms, created_at FROM audit_log ";
}

template <typename Row>
[[nodiscard]] std::expected<audit_log::AuditLogRecord, error::StorageError> row_to_audit_log(const Row& row) {
  RowReader reader(row);
  audit_log::AuditLogRecord entry;
  entry.id = reader.key("id");
  entry.org_id = reader.text("org_id");
  entry.principal_id = reader.optional_text("principal_id");
  entry.extension_handle = reader.optional_text("extension_handle");
  entry.rpc_method = reader.text("rpc_method");
  entry.request_summary = reader.text("request_summary");
  entry.response_status = reader.text("response_status");
  entry.latency_ms = reader.int64("latency_ms");
  const std::string created_at = reader.text("created_at");
  entry.created_at = reader.parse_time(created_at);
  return std::move(reader).finish(std::move(entry));
}

template <typename Db>
std::expected<audit_log::AuditLogRecord, error::StorageError> insert_audit_log(
    typename Db::Connection& connection, const audit_log::AppendAuditLogRequest& request) {
  auto id = Db::new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  const auto created_at = agent_proto::time::now();
  auto inserted = Db::run_statement(
      connection,
      "INSERT INTO audit_log (id, org_id, principal_id, extension_handle, rpc_method, request_summary, "
      "response_status, latency_ms, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      {*id, request.org_id, Db::nullable(request.principal_id), Db::nullable(request.extension_handle),
       request.rpc_method, request.request_summary, request.response_status, request.latency_ms,
       format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(std::move(inserted).error());
  }
  return audit_log::AuditLogRecord{std::move(*id),           request.org_id,      request.principal_id,
                                   request.extension_handle, request.rpc_method,  request.request_summary,
                                   request.response_status,  request.latency_ms,  created_at};
}

// Oldest first, strictly after `after` when given, at most `limit` records.
template <typename Db>
std::expected<std::vector<audit_log::AuditLogRecord>, error::StorageError> list_audit_log_rows(
    typename Db::Connection& connection, const std::string& org_id,
    const std::optional<agent_proto::time::Timestamp>& after, std::int64_t limit) {
  // A negative LIMIT is no limit at all in SQLite and refused by PostgreSQL; a limit of zero or
  // less returns nothing.
  const std::int64_t bounded = std::max<std::int64_t>(limit, 0);
  if (!after) {
    return Db::template select_rows<audit_log::AuditLogRecord>(
        connection, select_audit_log() + "WHERE org_id = $1 ORDER BY created_at ASC LIMIT $2", {org_id, bounded},
        row_to_audit_log<typename Db::Row>);
  }
  return Db::template select_rows<audit_log::AuditLogRecord>(
      connection, select_audit_log() + "WHERE org_id = $1 AND created_at > $2 ORDER BY created_at ASC LIMIT $3",
      {org_id, format_ts(*after), bounded}, row_to_audit_log<typename Db::Row>);
}

// One batch of a prune: removes at most kPruneRowsPerBatch records, of every organisation,
// written before `cutoff`, the oldest first.
template <typename Db>
std::expected<PruneBatch, error::StorageError> prune_audit_log_rows(typename Db::Connection& connection,
                                                                    agent_proto::time::Timestamp cutoff) {
  auto deleted = Db::execute(
      connection,
      "DELETE FROM audit_log WHERE id IN (SELECT id FROM audit_log WHERE created_at < $1 ORDER BY created_at LIMIT $2)",
      {format_ts(cutoff), kPruneRowsPerBatch});
  if (!deleted) {
    return std::unexpected(Db::query_err(deleted.error()));
  }
  return PruneBatch{static_cast<std::uint64_t>(*deleted), *deleted == kPruneRowsPerBatch};
}

}  // namespace agent_storage::sql
