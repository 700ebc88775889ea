#pragma once

// Event-bus events, the same in both backends: rows of `event_bus_events`, written once, found
// again by id or by (tenant, name, idempotency key) within a time window, listed oldest first
// and pruned by age. Times are compared as their stored texts, which order like the instants.
// `Db` is a driver (`sqlite::Driver`, `postgres::Driver`); each function runs on the calling
// thread with the connection it is given, and the contracts are those of `Storage`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/event_bus_events.hpp"
#include "sql/prune_batch.hpp"
#include "sql/row_reader.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// The number of events a listing returns when its limit is zero or less.
inline constexpr std::int64_t kDefaultBusEventLimit = 100;

// "SELECT <columns> FROM event_bus_events " followed by `rest`.
inline std::string select_bus_events(std::string_view rest) {
  return "SELECT id, name, tenant_id, payload, idempotency_key, emitted_at, scope_extension, scope_worker, scope_dag "
         "FROM event_bus_events " +
         std::string(rest);
}

template <typename Row>
std::expected<event_bus_events::EventBusEventRecord, error::StorageError> row_to_event_bus_event(const Row& row) {
  RowReader reader(row);
  event_bus_events::EventBusEventRecord event;
  event.id = reader.key("id");
  event.data.name = reader.text("name");
  event.data.tenant_id = reader.text("tenant_id");
  event.data.payload = reader.text("payload");
  event.data.idempotency_key = reader.optional_text("idempotency_key");
  const std::string emitted_at = reader.text("emitted_at");
  event.data.scope_extension = reader.optional_text("scope_extension");
  event.data.scope_worker = reader.optional_text("scope_worker");
  event.data.scope_dag = reader.optional_text("scope_dag");
  event.data.emitted_at = reader.parse_time(emitted_at);
  return std::move(reader).finish(std::move(event));
}

template <typename Db>
std::expected<event_bus_events::EventBusEventRecord, error::StorageError> insert_bus_event(
    typename Db::Connection& connection, const event_bus_events::CreateEventBusEventRequest& request) {
  const auto& data = request.data;
  auto inserted = Db::execute(
      connection,
      "INSERT INTO event_bus_events (id, name, tenant_id, payload, idempotency_key, emitted_at, scope_extension, "
      "scope_worker, scope_dag) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      {request.id, data.name, data.tenant_id, data.payload, Db::nullable(data.idempotency_key),
       format_ts(data.emitted_at), Db::nullable(data.scope_extension), Db::nullable(data.scope_worker),
       Db::nullable(data.scope_dag)});
  if (!inserted) {
    if (inserted.error().is_duplicate_of({"event_bus_events_pkey"})) {
      return std::unexpected(error::StorageError(error::StorageErrorCode::Conflict, "event-bus event id already exists")
                                 .with_detail("id", request.id));
    }
    return std::unexpected(Db::query_err(inserted.error()));
  }
  return request;
}

template <typename Db>
std::expected<std::optional<event_bus_events::EventBusEventRecord>, error::StorageError> get_bus_event_row(
    typename Db::Connection& connection, const std::string& id) {
  return Db::template select_optional_row<event_bus_events::EventBusEventRecord>(
      connection, select_bus_events("WHERE id = $1"), {id}, row_to_event_bus_event<typename Db::Row>);
}

// A replay is recognised within its own tenant only: one tenant's key never hides another
// tenant's event. The newest match wins.
template <typename Db>
std::expected<std::optional<event_bus_events::EventBusEventRecord>, error::StorageError> find_bus_event_row(
    typename Db::Connection& connection, const std::string& tenant_id, const std::string& name,
    const std::string& idempotency_key, agent_proto::time::Timestamp earliest) {
  return Db::template select_optional_row<event_bus_events::EventBusEventRecord>(
      connection,
      select_bus_events("WHERE tenant_id = $1 AND name = $2 AND idempotency_key = $3 AND emitted_at >= $4 "
                        "ORDER BY emitted_at DESC LIMIT 1"),
      {tenant_id, name, idempotency_key, format_ts(earliest)}, row_to_event_bus_event<typename Db::Row>);
}

// The oldest events first, at most `limit` (100 when it is zero or less); a given filter is
// used even when it is the empty text.
template <typename Db>
std::expected<std::vector<event_bus_events::EventBusEventRecord>, error::StorageError> list_bus_event_rows(
    typename Db::Connection& connection, const std::optional<std::string>& tenant_id,
    const std::optional<std::string>& name, std::int64_t limit) {
  const std::int64_t bound = limit > 0 ? limit : kDefaultBusEventLimit;
  const auto decode = row_to_event_bus_event<typename Db::Row>;
  using Record = event_bus_events::EventBusEventRecord;
  if (tenant_id && name) {
    return Db::template select_rows<Record>(
        connection, select_bus_events("WHERE tenant_id = $1 AND name = $2 ORDER BY emitted_at ASC LIMIT $3"),
        {*tenant_id, *name, bound}, decode);
  }
  if (tenant_id) {
    return Db::template select_rows<Record>(connection,
                                            select_bus_events("WHERE tenant_id = $1 ORDER BY emitted_at ASC LIMIT $2"),
                                            {*tenant_id, bound}, decode);
  }
  if (name) {
    return Db::template select_rows<Record>(
        connection, select_bus_events("WHERE name = $1 ORDER BY emitted_at ASC LIMIT $2"), {*name, bound}, decode);
  }
  return Db::template select_rows<Record>(connection, select_bus_events("ORDER BY emitted_at ASC LIMIT $1"), {bound},
                                          decode);
}

// One batch of a prune: removes at most kPruneRowsPerBatch events emitted before `cutoff`, the
// oldest first. Events emitted exactly at the cutoff stay.
template <typename Db>
std::expected<PruneBatch, error::StorageError> prune_bus_events(typename Db::Connection& connection,
                                                                agent_proto::time::Timestamp cutoff) {
  auto deleted = Db::execute(connection,
                             "DELETE FROM event_bus_events WHERE id IN (SELECT id FROM event_bus_events WHERE "
                             "emitted_at < $1 ORDER BY emitted_at LIMIT $2)",
                             {format_ts(cutoff), kPruneRowsPerBatch});
  if (!deleted) {
    return std::unexpected(Db::query_err(deleted.error()));
  }
  return PruneBatch{static_cast<std::uint64_t>(*deleted), *deleted == kPruneRowsPerBatch};
}

}  // namespace agent_storage::sql
