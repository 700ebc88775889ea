// The audit log in PostgreSQL: appending a record, listing an organisation's records after a
// cursor and pruning old records of every organisation. The cursor and the cut-off are compared
// with the stored `created_at` as text (byte order, collation "C"), which orders as time because
// every stored time has the one written form.

#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "postgres/pg_storage.hpp"
#include "postgres/rows.hpp"
#include "sql/record_rows.hpp"

namespace agent_storage::postgres {

namespace {

using audit_log::AppendAuditLogRequest;
using audit_log::AuditLogRecord;

constexpr std::string_view kSelectAuditLog =
    "SELECT id, org_id, principal_id, extension_handle, rpc_method, request_summary, response_status, latency_ms, "
    "created_at FROM audit_log";

std::expected<AuditLogRecord, StorageError> insert_audit_log(Connection& connection,
                                                             const AppendAuditLogRequest& request) {
  auto id = new_record_id();
  if (!id) {
    return std::unexpected(std::move(id).error());
  }
  const Timestamp created_at = agent_proto::time::now();
  auto inserted = run_statement(
      connection,
      "INSERT INTO audit_log (id, org_id, principal_id, extension_handle, rpc_method, request_summary, "
      "response_status, latency_ms, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      {*id, request.org_id, nullable(request.principal_id), nullable(request.extension_handle), request.rpc_method,
       request.request_summary, request.response_status, request.latency_ms, sql::format_ts(created_at)});
  if (!inserted) {
    return std::unexpected(std::move(inserted).error());
  }
  return AuditLogRecord{std::move(*id),           request.org_id,          request.principal_id,
                        request.extension_handle, request.rpc_method,      request.request_summary,
                        request.response_status,  request.latency_ms,      created_at};
}

std::expected<std::vector<AuditLogRecord>, StorageError> select_audit_log(Connection& connection,
                                                                           const std::string& org_id,
                                                                           const std::optional<Timestamp>& after,
                                                                           std::int64_t limit) {
  // PostgreSQL refuses a negative LIMIT; a limit of zero or less returns nothing.
  const std::int64_t bounded = std::max<std::int64_t>(limit, 0);
  if (!after) {
    return select_rows<AuditLogRecord>(
        connection, std::string(kSelectAuditLog) + " WHERE org_id = $1 ORDER BY created_at ASC LIMIT $2",
        {org_id, bounded}, sql::row_to_audit_log<Row>);
  }
  return select_rows<AuditLogRecord>(
      connection,
      std::string(kSelectAuditLog) + " WHERE org_id = $1 AND created_at > $2 ORDER BY created_at ASC LIMIT $3",
      {org_id, sql::format_ts(*after), bounded}, sql::row_to_audit_log<Row>);
}

std::expected<std::uint64_t, StorageError> delete_audit_log_before(Connection& connection, Timestamp cutoff) {
  auto deleted = connection.execute("DELETE FROM audit_log WHERE created_at < $1", {sql::format_ts(cutoff)});
  if (!deleted) {
    return std::unexpected(query_err(deleted.error()));
  }
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace

StorageResult<AuditLogRecord> PgStorage::append_audit_log(AppendAuditLogRequest request) {
  std::function<std::expected<AuditLogRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_audit_log(connection, request); };
  co_return co_await run<AuditLogRecord>(std::move(body));
}

StorageResult<std::vector<AuditLogRecord>> PgStorage::list_audit_log(std::string org_id, std::optional<Timestamp> after,
                                                                     std::int64_t limit) {
  std::function<std::expected<std::vector<AuditLogRecord>, StorageError>(Connection&)> body =
      [org_id = std::move(org_id), after, limit](Connection& connection) {
        return select_audit_log(connection, org_id, after, limit);
      };
  co_return co_await run<std::vector<AuditLogRecord>>(std::move(body));
}

StorageResult<std::uint64_t> PgStorage::prune_audit_log_before(Timestamp cutoff) {
  std::function<std::expected<std::uint64_t, StorageError>(Connection&)> body = [cutoff](Connection& connection) {
    return delete_audit_log_before(connection, cutoff);
  };
  co_return co_await run<std::uint64_t>(std::move(body));
}

}  // namespace agent_storage::postgres
