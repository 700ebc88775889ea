#pragma once

// Durable runs, the same in both backends: the run summary rows of `dag_runs` and the
// append-only node transitions of `dag_node_events`. `Db` is a driver (`sqlite::Driver`,
// `postgres::Driver`); each function runs on the calling thread with the connection it is
// given, and the contracts are those of `Storage`. Pruning removes a batch of runs at a time,
// each batch with three statements that the caller runs in one transaction.
//
// Node events are read back in the order they were appended: the stores stamp their
// `created_at` strictly increasing within the process (`NodeEventStamps`), and the stored text
// form orders as time does, so "ORDER BY created_at" is append order. Reading a run's events
// raises the process's stamps past the newest of them, so a run resumed by a process whose clock
// is behind the one that wrote it still appends after its stored rows. SQLite breaks a tie between
// equal stamps (rows of different processes) by rowid, the order of insertion.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/dag_runs.hpp"
#include "sql/column_reads.hpp"
#include "sql/prune_batch.hpp"
#include "sql/row_reader.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM dag_runs " followed by `rest`.
inline std::string select_dag_runs(std::string_view rest) {
  return "SELECT run_id, tenant_id, status, submission_blob, was_resumed, created_at, updated_at, completed_at, "
         "last_resumed_at, created_by_api_key_id FROM dag_runs " +
         std::string(rest);
}

template <typename Row>
std::expected<dag_runs::DagRunRecord, error::StorageError> row_to_dag_run(const Row& row) {
  RowReader reader(row);
  dag_runs::DagRunRecord run;
  run.run_id = reader.key("run_id");
  run.tenant_id = reader.text("tenant_id");
  const std::string status = reader.text("status");
  run.submission_blob = reader.text("submission_blob");
  run.was_resumed = reader.nonzero("was_resumed");
  const std::string created_at = reader.text("created_at");
  const std::string updated_at = reader.text("updated_at");
  const auto completed_at = reader.optional_text("completed_at");
  const auto last_resumed_at = reader.optional_text("last_resumed_at");
  run.created_by_api_key_id = reader.optional_text("created_by_api_key_id");
  if (const auto parsed = dag_runs::DagRunStatus::parse(status)) {
    run.status = *parsed;
  } else {
    reader.fail(error::StorageError(error::StorageErrorCode::InvariantViolation, "dag run status not recognised")
                    .with_detail("status", status));
  }
  run.created_at = reader.parse_time(created_at);
  run.updated_at = reader.parse_time(updated_at);
  run.completed_at = reader.parse_optional_time(completed_at);
  run.last_resumed_at = reader.parse_optional_time(last_resumed_at);
  return std::move(reader).finish(std::move(run));
}

template <typename Row>
std::expected<dag_runs::DagNodeEventRecord, error::StorageError> row_to_dag_node_event(const Row& row) {
  RowReader reader(row);
  dag_runs::DagNodeEventRecord event;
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
  if (const auto parsed = dag_runs::NodeEventKind::parse(kind)) {
    event.kind = *parsed;
  } else {
    reader.fail(error::StorageError(error::StorageErrorCode::InvariantViolation, "dag node event kind not recognised")
                    .with_detail("kind", kind));
  }
  event.created_at = reader.parse_time(created_at);
  return std::move(reader).finish(std::move(event));
}

template <typename Db>
std::expected<dag_runs::DagRunRecord, error::StorageError> insert_dag_run(
    typename Db::Connection& connection, const dag_runs::CreateDagRunRequest& request) {
  const auto now = agent_proto::time::now();
  const std::string now_text = format_ts(now);
  auto inserted = Db::execute(
      connection,
      "INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, was_resumed, created_at, updated_at, "
      "completed_at, last_resumed_at, created_by_api_key_id) VALUES ($1, $2, $3, $4, 0, $5, $6, NULL, NULL, $7)",
      {request.run_id, request.tenant_id, std::string(dag_runs::DagRunStatus(dag_runs::DagRunStatus::Accepted).text()),
       request.submission_blob, now_text, now_text, Db::nullable(request.created_by_api_key_id)});
  if (!inserted) {
    if (inserted.error().is_duplicate_of({"dag_runs_pkey"})) {
      return std::unexpected(error::StorageError(error::StorageErrorCode::Conflict, "dag run already exists")
                                 .with_detail("run_id", request.run_id));
    }
    return std::unexpected(Db::query_err(inserted.error()));
  }
  return dag_runs::DagRunRecord{
      request.run_id, request.tenant_id, dag_runs::DagRunStatus::Accepted, request.submission_blob, false, now, now,
      std::nullopt,   std::nullopt,      request.created_by_api_key_id};
}

template <typename Db>
std::expected<std::optional<dag_runs::DagRunRecord>, error::StorageError> get_dag_run_row(
    typename Db::Connection& connection, const std::string& run_id) {
  return Db::template select_optional_row<dag_runs::DagRunRecord>(connection, select_dag_runs("WHERE run_id = $1"),
                                                                  {run_id}, row_to_dag_run<typename Db::Row>);
}

// The statement is assembled from fixed pieces only; every value is bound. A limit of zero or
// less returns no run.
template <typename Db>
std::expected<std::vector<dag_runs::DagRunRecord>, error::StorageError> list_dag_run_rows(
    typename Db::Connection& connection, const std::optional<std::string>& tenant_id,
    const std::vector<dag_runs::DagRunStatus>& statuses, std::int64_t limit) {
  std::string sql = select_dag_runs("WHERE 1=1");
  std::vector<typename Db::Value> values;
  const auto placeholder = [&values] { return "$" + std::to_string(values.size()); };
  if (tenant_id) {
    values.emplace_back(*tenant_id);
    sql += " AND tenant_id = " + placeholder();
  }
  if (!statuses.empty()) {
    sql += " AND status IN (";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      values.emplace_back(std::string(statuses[i].text()));
      sql += (i == 0 ? "" : ",") + placeholder();
    }
    sql += ")";
  }
  values.emplace_back(std::max<std::int64_t>(limit, 0));
  sql += " ORDER BY created_at ASC LIMIT " + placeholder();
  return Db::template select_rows<dag_runs::DagRunRecord>(connection, sql, values, row_to_dag_run<typename Db::Row>);
}

// A terminal status stamps `completed_at`, any other clears it; with `was_resumed` the resume
// flag and time are set too. An unknown run changes nothing and is no error.
template <typename Db>
std::expected<void, error::StorageError> set_dag_run_status(typename Db::Connection& connection,
                                                            const std::string& run_id, dag_runs::DagRunStatus status,
                                                            std::optional<bool> was_resumed,
                                                            agent_proto::time::Timestamp at) {
  const std::string at_text = format_ts(at);
  const auto completed_at = status.is_terminal() ? std::optional<std::string>(at_text) : std::nullopt;
  const std::string status_text(status.text());
  if (was_resumed) {
    return Db::run_statement(
        connection,
        "UPDATE dag_runs SET status = $1, updated_at = $2, completed_at = $3, was_resumed = $4, "
        "last_resumed_at = $5 WHERE run_id = $6",
        {status_text, at_text, Db::nullable(completed_at), std::int64_t{*was_resumed ? 1 : 0}, at_text, run_id});
  }
  return Db::run_statement(connection,
                           "UPDATE dag_runs SET status = $1, updated_at = $2, completed_at = $3 WHERE run_id = $4",
                           {status_text, at_text, Db::nullable(completed_at), run_id});
}

// The creation stamps of node events: each stamp is later than every stamp handed out before it
// in the process. A clock reading that is not after the previous stamp (the clock stood still
// or went back) becomes the previous stamp plus one nanosecond. Lock-free; thread-safe.
class NodeEventStamps {
 public:
  // The stamp for a row written when the clock reads `now`.
  [[nodiscard]] agent_proto::time::Timestamp next(agent_proto::time::Timestamp now) noexcept {
    const std::int64_t reading = now.time_since_epoch().count();
    std::int64_t previous = last_.load(std::memory_order_relaxed);
    std::int64_t stamp = 0;
    do {
      stamp = reading > previous ? reading : previous + 1;
    } while (!last_.compare_exchange_weak(previous, stamp, std::memory_order_relaxed));
    return agent_proto::time::Timestamp(std::chrono::nanoseconds(stamp));
  }

  // Makes every stamp handed out from now on later than `stamp`: a row read back from the store
  // may have been written by an earlier process whose clock ran ahead of this one's, and the
  // rows appended after it must still list after it.
  void raise_floor(agent_proto::time::Timestamp stamp) noexcept {
    const std::int64_t floor = stamp.time_since_epoch().count();
    std::int64_t previous = last_.load(std::memory_order_relaxed);
    while (previous < floor && !last_.compare_exchange_weak(previous, floor, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<std::int64_t> last_{std::numeric_limits<std::int64_t>::min()};
};

// The process's one source of node-event stamps, shared by both backends.
inline NodeEventStamps& node_event_stamps() {
  static NodeEventStamps stamps;
  return stamps;
}

// A repeated event id and an event of an unknown run are both plain statement failures. The row
// is stamped by `node_event_stamps`.
template <typename Db>
std::expected<dag_runs::DagNodeEventRecord, error::StorageError> insert_dag_node_event(
    typename Db::Connection& connection, const dag_runs::AppendDagNodeEventRequest& request) {
  const auto now = node_event_stamps().next(agent_proto::time::now());
  auto inserted = Db::run_statement(
      connection,
      "INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, input_blob, output_blob, "
      "error_blob, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      {request.event_id, request.run_id, request.node_name, std::string(request.kind.text()),
       std::int64_t{request.attempt}, Db::nullable(request.input_blob), Db::nullable(request.output_blob),
       Db::nullable(request.error_blob), format_ts(now)});
  if (!inserted) {
    return std::unexpected(std::move(inserted).error());
  }
  return dag_runs::DagNodeEventRecord{request.event_id,    request.run_id,     request.node_name,
                                      request.kind,        request.attempt,    request.input_blob,
                                      request.output_blob, request.error_blob, now};
}

// Appends `requests` in their order, as `insert_dag_node_event` appends each; the caller runs
// the inserts in one transaction, so a failure leaves none of them.
template <typename Db>
std::expected<std::vector<dag_runs::DagNodeEventRecord>, error::StorageError> insert_dag_node_events(
    typename Db::Connection& connection, const std::vector<dag_runs::AppendDagNodeEventRequest>& requests) {
  std::vector<dag_runs::DagNodeEventRecord> records;
  records.reserve(requests.size());
  for (const auto& request : requests) {
    auto inserted = insert_dag_node_event<Db>(connection, request);
    if (!inserted) return std::unexpected(std::move(inserted).error());
    records.push_back(std::move(*inserted));
  }
  return records;
}

template <typename Db>
std::expected<std::vector<dag_runs::DagNodeEventRecord>, error::StorageError> list_dag_node_event_rows(
    typename Db::Connection& connection, const std::string& run_id) {
  constexpr std::string_view kSelect =
      "SELECT event_id, run_id, node_name, kind, attempt, input_blob, output_blob, error_blob, created_at "
      "FROM dag_node_events WHERE run_id = $1 ORDER BY created_at ASC";
  constexpr std::string_view kTieBreak = Db::kName == "sqlite" ? ", rowid ASC" : "";
  auto rows = Db::template select_rows<dag_runs::DagNodeEventRecord>(
      connection, std::string(kSelect) + std::string(kTieBreak), {run_id}, row_to_dag_node_event<typename Db::Row>);
  // A run read back is about to be resumed: its new rows must list after the ones it has, even
  // when those were stamped by a process whose clock was ahead of ours.
  if (rows && !rows->empty()) {
    const auto latest = std::max_element(rows->begin(), rows->end(), [](const auto& a, const auto& b) {
      return a.created_at < b.created_at;
    });
    node_event_stamps().raise_floor(latest->created_at);
  }
  return rows;
}

// One batch of a prune: removes runs completed before `cutoff`, the earliest completed first,
// and, first, their events, since each refers to its run; at most kPruneRunsPerBatch runs, and
// no more runs than keep the rows removed (runs and events) within kPruneRowsPerBatch, but
// always one. The caller makes the batch one unit. The runs are chosen first and both deletes
// name them (the list padded to kPruneRunsPerBatch entries, so that the statements' texts stay
// the same from one batch to the next), each checking again that the run is still completed
// before the cutoff.
template <typename Db>
std::expected<PruneBatch, error::StorageError> prune_dag_runs(typename Db::Connection& connection,
                                                              agent_proto::time::Timestamp cutoff) {
  const std::string cutoff_text = format_ts(cutoff);
  struct Candidate {
    std::string run_id;
    std::int64_t events = 0;
  };
  typename Db::template Decoder<Candidate> decode =
      [](const typename Db::Row& row) -> std::expected<Candidate, error::StorageError> {
    auto run_id = column_value(row.text("run_id"));
    if (!run_id) {
      return std::unexpected(std::move(run_id).error());
    }
    auto events = column_value(row.int64("events"));
    if (!events) {
      return std::unexpected(std::move(events).error());
    }
    return Candidate{std::move(*run_id), *events};
  };
  auto candidates = Db::template select_rows<Candidate>(
      connection,
      "SELECT r.run_id, (SELECT COUNT(*) FROM dag_node_events e WHERE e.run_id = r.run_id) AS events "
      "FROM dag_runs r WHERE r.completed_at IS NOT NULL AND r.completed_at < $1 ORDER BY r.completed_at LIMIT $2",
      {cutoff_text, kPruneRunsPerBatch}, decode);
  if (!candidates) {
    return std::unexpected(std::move(candidates).error());
  }
  if (candidates->empty()) {
    return PruneBatch{};
  }
  std::size_t chosen = 0;
  std::int64_t rows = 0;
  while (chosen < candidates->size() &&
         (chosen == 0 || rows + 1 + (*candidates)[chosen].events <= kPruneRowsPerBatch)) {
    rows += 1 + (*candidates)[chosen].events;
    ++chosen;
  }
  std::vector<typename Db::Value> values{cutoff_text};
  std::string listed;
  for (std::int64_t i = 0; i < kPruneRunsPerBatch; ++i) {
    values.emplace_back((*candidates)[std::min(static_cast<std::size_t>(i), chosen - 1)].run_id);
    listed += (i == 0 ? "$" : ", $") + std::to_string(values.size());
  }
  const std::string runs = "completed_at IS NOT NULL AND completed_at < $1 AND run_id IN (" + listed + ")";
  auto events = Db::run_statement(
      connection, "DELETE FROM dag_node_events WHERE run_id IN (SELECT run_id FROM dag_runs WHERE " + runs + ")",
      values);
  if (!events) {
    return std::unexpected(std::move(events).error());
  }
  auto removed = Db::execute(connection, "DELETE FROM dag_runs WHERE " + runs, values);
  if (!removed) {
    return std::unexpected(Db::query_err(removed.error()));
  }
  const bool more = chosen < candidates->size() || candidates->size() == static_cast<std::size_t>(kPruneRunsPerBatch);
  return PruneBatch{static_cast<std::uint64_t>(*removed), more};
}

}  // namespace agent_storage::sql
