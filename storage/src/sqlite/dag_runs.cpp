// Durable runs in SQLite: the run summary rows of `dag_runs` and the append-only node
// transitions of `dag_node_events`. The writes go through the write queue, so the journal of
// concurrently running nodes shares commits.

#include <boost/asio/awaitable.hpp>

#include "sql/row_reader.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"
#include "sqlite/values.hpp"

namespace agent_storage::sqlite {

namespace {

using dag_runs::AppendDagNodeEventRequest;
using dag_runs::CreateDagRunRequest;
using dag_runs::DagNodeEventRecord;
using dag_runs::DagRunRecord;
using dag_runs::DagRunStatus;
using dag_runs::NodeEventKind;

constexpr std::string_view kRunColumns =
    "run_id, tenant_id, status, submission_blob, was_resumed, created_at, updated_at, completed_at, "
    "last_resumed_at, created_by_api_key_id";
constexpr std::string_view kNodeEventColumns =
    "event_id, run_id, node_name, kind, attempt, input_blob, output_blob, error_blob, created_at";

std::string select_runs(std::string_view rest) {
  return std::string("SELECT ") + std::string(kRunColumns) + " FROM dag_runs " + std::string(rest);
}

std::expected<DagRunRecord, StorageError> row_to_dag_run(const Statement& row) {
  sql::RowReader reader(row);
  DagRunRecord run;
  run.run_id = reader.key("run_id");
  run.tenant_id = reader.text("tenant_id");
  const std::string status = reader.text("status");
  run.submission_blob = reader.text("submission_blob");
  run.was_resumed = reader.flag("was_resumed");
  const std::string created_at = reader.text("created_at");
  const std::string updated_at = reader.text("updated_at");
  const auto completed_at = reader.optional_text("completed_at");
  const auto last_resumed_at = reader.optional_text("last_resumed_at");
  run.created_by_api_key_id = reader.optional_text("created_by_api_key_id");
  if (const auto parsed = DagRunStatus::parse(status)) {
    run.status = *parsed;
  } else {
    reader.fail(StorageError(StorageErrorCode::InvariantViolation, "dag run status not recognised")
                    .with_detail("status", status));
  }
  run.created_at = reader.parse_time(created_at);
  run.updated_at = reader.parse_time(updated_at);
  run.completed_at = reader.parse_optional_time(completed_at);
  run.last_resumed_at = reader.parse_optional_time(last_resumed_at);
  return std::move(reader).finish(std::move(run));
}

std::expected<DagNodeEventRecord, StorageError> row_to_dag_node_event(const Statement& row) {
  sql::RowReader reader(row);
  DagNodeEventRecord event;
  event.event_id = reader.key("event_id");
  event.run_id = reader.text("run_id");
  event.node_name = reader.text("node_name");
  const std::string kind = reader.text("kind");
  // The attempt is kept as the low 32 bits of the stored integer.
  event.attempt = static_cast<std::uint32_t>(reader.int64("attempt"));
  event.input_blob = reader.optional_text("input_blob");
  event.output_blob = reader.optional_text("output_blob");
  event.error_blob = reader.optional_text("error_blob");
  const std::string created_at = reader.text("created_at");
  if (const auto parsed = NodeEventKind::parse(kind)) {
    event.kind = *parsed;
  } else {
    reader.fail(StorageError(StorageErrorCode::InvariantViolation, "dag node event kind not recognised")
                    .with_detail("kind", kind));
  }
  event.created_at = reader.parse_time(created_at);
  return std::move(reader).finish(std::move(event));
}

std::expected<DagRunRecord, StorageError> insert_run(Connection& connection, const CreateDagRunRequest& request) {
  const Timestamp now = agent_proto::time::now();
  const std::string now_text = sql::format_ts(now);
  auto inserted = connection.execute(
      "INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, was_resumed, created_at, updated_at, "
      "completed_at, last_resumed_at, created_by_api_key_id) VALUES (?, ?, ?, ?, 0, ?, ?, NULL, NULL, ?)",
      {request.run_id, request.tenant_id, std::string(DagRunStatus(DagRunStatus::Accepted).text()),
       request.submission_blob, now_text, now_text, nullable(request.created_by_api_key_id)});
  if (!inserted) {
    if (inserted.error().is_unique_violation()) {
      return std::unexpected(
          StorageError(StorageErrorCode::Conflict, "dag run already exists").with_detail("run_id", request.run_id));
    }
    return std::unexpected(query_err(inserted.error()));
  }
  return DagRunRecord{request.run_id,
                      request.tenant_id,
                      DagRunStatus::Accepted,
                      request.submission_blob,
                      false,
                      now,
                      now,
                      std::nullopt,
                      std::nullopt,
                      request.created_by_api_key_id};
}

std::expected<std::vector<DagRunRecord>, StorageError> select_listed_runs(
    Connection& connection, const std::optional<std::string>& tenant_id, const std::vector<DagRunStatus>& statuses,
    std::int64_t limit) {
  // The statement is assembled from fixed pieces only; every value is bound.
  std::string sql = select_runs("WHERE 1=1");
  std::vector<Value> values;
  if (tenant_id) {
    sql += " AND tenant_id = ?";
    values.emplace_back(*tenant_id);
  }
  if (!statuses.empty()) {
    sql += " AND status IN (";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      sql += i == 0 ? "?" : ",?";
      values.emplace_back(std::string(statuses[i].text()));
    }
    sql += ")";
  }
  sql += " ORDER BY created_at ASC LIMIT ?";
  // A limit of zero or less returns no run (SQLite would read a negative limit as none at all).
  values.emplace_back(std::max<std::int64_t>(limit, 0));
  return select_rows<DagRunRecord>(connection, sql, values, row_to_dag_run);
}

std::expected<void, StorageError> set_run_status(Connection& connection, const std::string& run_id,
                                                 DagRunStatus status, std::optional<bool> was_resumed, Timestamp at) {
  const std::string at_text = sql::format_ts(at);
  const Value completed_at = status.is_terminal() ? Value(at_text) : Value(std::monostate{});
  const std::string status_text(status.text());
  auto updated =
      was_resumed
          ? connection.execute("UPDATE dag_runs SET status = ?, updated_at = ?, completed_at = ?, was_resumed = ?, "
                               "last_resumed_at = ? WHERE run_id = ?",
                               {status_text, at_text, completed_at, flag(*was_resumed), at_text, run_id})
          : connection.execute("UPDATE dag_runs SET status = ?, updated_at = ?, completed_at = ? WHERE run_id = ?",
                               {status_text, at_text, completed_at, run_id});
  if (!updated) {
    return std::unexpected(query_err(updated.error()));
  }
  return {};
}

std::expected<DagNodeEventRecord, StorageError> insert_node_event(Connection& connection,
                                                                  const AppendDagNodeEventRequest& request) {
  const Timestamp now = agent_proto::time::now();
  auto inserted = connection.execute(
      "INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, input_blob, output_blob, "
      "error_blob, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {request.event_id, request.run_id, request.node_name, std::string(request.kind.text()),
       std::int64_t{request.attempt}, nullable(request.input_blob), nullable(request.output_blob),
       nullable(request.error_blob), time_value(now)});
  // A repeated event id and an event of an unknown run are both plain statement failures.
  if (!inserted) {
    return std::unexpected(query_err(inserted.error()));
  }
  return DagNodeEventRecord{request.event_id,   request.run_id,      request.node_name,
                            request.kind,       request.attempt,     request.input_blob,
                            request.output_blob, request.error_blob, now};
}

std::expected<std::uint64_t, StorageError> delete_finished_runs(Connection& connection, Timestamp cutoff) {
  const std::string cutoff_text = sql::format_ts(cutoff);
  // Events first, since each refers to its run; both deletes commit together or not at all.
  auto events = connection.execute(
      "DELETE FROM dag_node_events WHERE run_id IN "
      "(SELECT run_id FROM dag_runs WHERE completed_at IS NOT NULL AND completed_at < ?)",
      {cutoff_text});
  if (!events) {
    return std::unexpected(query_err(events.error()));
  }
  auto runs = connection.execute("DELETE FROM dag_runs WHERE completed_at IS NOT NULL AND completed_at < ?",
                                 {cutoff_text});
  if (!runs) {
    return std::unexpected(query_err(runs.error()));
  }
  return static_cast<std::uint64_t>(*runs);
}

}  // namespace

StorageResult<DagRunRecord> SqliteStorage::create_dag_run(CreateDagRunRequest request) {
  std::function<std::expected<DagRunRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_run(connection, request); };
  co_return co_await write<DagRunRecord>(std::move(body));
}

StorageResult<std::optional<DagRunRecord>> SqliteStorage::get_dag_run(std::string run_id) {
  std::function<std::expected<std::optional<DagRunRecord>, StorageError>(Connection&)> body =
      [run_id = std::move(run_id)](Connection& connection) {
        return select_optional_row<DagRunRecord>(connection, select_runs("WHERE run_id = ?"), {run_id}, row_to_dag_run);
      };
  co_return co_await run<std::optional<DagRunRecord>>(std::move(body));
}

StorageResult<std::vector<DagRunRecord>> SqliteStorage::list_dag_runs(std::optional<std::string> tenant_id,
                                                                      std::vector<DagRunStatus> statuses,
                                                                      std::int64_t limit) {
  std::function<std::expected<std::vector<DagRunRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), statuses = std::move(statuses), limit](Connection& connection) {
        return select_listed_runs(connection, tenant_id, statuses, limit);
      };
  co_return co_await run<std::vector<DagRunRecord>>(std::move(body));
}

StorageResult<void> SqliteStorage::update_dag_run_status(std::string run_id, DagRunStatus status,
                                                         std::optional<bool> was_resumed, Timestamp at) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [run_id = std::move(run_id), status, was_resumed, at](Connection& connection) {
        return set_run_status(connection, run_id, status, was_resumed, at);
      };
  co_return co_await write<void>(std::move(body));
}

StorageResult<DagNodeEventRecord> SqliteStorage::append_dag_node_event(AppendDagNodeEventRequest request) {
  std::function<std::expected<DagNodeEventRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_node_event(connection, request); };
  co_return co_await write<DagNodeEventRecord>(std::move(body));
}

StorageResult<std::vector<DagNodeEventRecord>> SqliteStorage::list_dag_node_events(std::string run_id) {
  std::function<std::expected<std::vector<DagNodeEventRecord>, StorageError>(Connection&)> body =
      [run_id = std::move(run_id)](Connection& connection) {
        return select_rows<DagNodeEventRecord>(
            connection,
            std::string("SELECT ") + std::string(kNodeEventColumns) +
                " FROM dag_node_events WHERE run_id = ? ORDER BY created_at ASC",
            {run_id}, row_to_dag_node_event);
      };
  co_return co_await run<std::vector<DagNodeEventRecord>>(std::move(body));
}

StorageResult<std::uint64_t> SqliteStorage::prune_dag_runs_before(Timestamp cutoff) {
  std::function<std::expected<std::uint64_t, StorageError>(Connection&)> body = [cutoff](Connection& connection) {
    return delete_finished_runs(connection, cutoff);
  };
  co_return co_await write<std::uint64_t>(std::move(body));
}

}  // namespace agent_storage::sqlite
