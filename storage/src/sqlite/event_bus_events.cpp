// Event-bus events in SQLite: rows of `event_bus_events`, written once, found again by id or
// by (tenant, name, idempotency key) within a time window, listed oldest first and pruned by
// age. Times are compared as their stored texts, which order like the instants.

#include <boost/asio/awaitable.hpp>

#include "sql/row_reader.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"
#include "sqlite/values.hpp"

namespace agent_storage::sqlite {

namespace {

using event_bus_events::CreateEventBusEventRequest;
using event_bus_events::EventBusEventRecord;

constexpr std::string_view kBusEventColumns =
    "id, name, tenant_id, payload, idempotency_key, emitted_at, scope_extension, scope_worker, scope_dag";

// The number of events a listing returns when its limit is zero or less.
constexpr std::int64_t kDefaultBusEventLimit = 100;

std::string select_bus_events(std::string_view rest) {
  return std::string("SELECT ") + std::string(kBusEventColumns) + " FROM event_bus_events " + std::string(rest);
}

std::expected<EventBusEventRecord, StorageError> row_to_event_bus_event(const Statement& row) {
  sql::RowReader reader(row);
  EventBusEventRecord event;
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

std::expected<EventBusEventRecord, StorageError> insert_bus_event(Connection& connection,
                                                              const CreateEventBusEventRequest& request) {
  const auto& data = request.data;
  auto inserted = connection.execute(
      "INSERT INTO event_bus_events (id, name, tenant_id, payload, idempotency_key, emitted_at, scope_extension, "
      "scope_worker, scope_dag) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {request.id, data.name, data.tenant_id, data.payload, nullable(data.idempotency_key),
       time_value(data.emitted_at), nullable(data.scope_extension), nullable(data.scope_worker),
       nullable(data.scope_dag)});
  if (!inserted) {
    if (inserted.error().is_unique_violation()) {
      return std::unexpected(
          StorageError(StorageErrorCode::Conflict, "event-bus event id already exists").with_detail("id", request.id));
    }
    return std::unexpected(query_err(inserted.error()));
  }
  return request;
}

std::expected<std::vector<EventBusEventRecord>, StorageError> select_listed_bus_events(
    Connection& connection, const std::optional<std::string>& tenant_id, const std::optional<std::string>& name,
    std::int64_t limit) {
  // A given filter is used even when it is the empty text.
  std::string sql = select_bus_events("");
  std::vector<Value> values;
  if (tenant_id && name) {
    sql += "WHERE tenant_id = ? AND name = ? ";
    values = {*tenant_id, *name};
  } else if (tenant_id) {
    sql += "WHERE tenant_id = ? ";
    values = {*tenant_id};
  } else if (name) {
    sql += "WHERE name = ? ";
    values = {*name};
  }
  sql += "ORDER BY emitted_at ASC LIMIT ?";
  values.emplace_back(limit > 0 ? limit : kDefaultBusEventLimit);
  return select_rows<EventBusEventRecord>(connection, sql, values, row_to_event_bus_event);
}

std::expected<std::uint64_t, StorageError> delete_bus_events_before(Connection& connection, Timestamp cutoff) {
  auto deleted = connection.execute("DELETE FROM event_bus_events WHERE emitted_at < ?", {time_value(cutoff)});
  if (!deleted) {
    return std::unexpected(query_err(deleted.error()));
  }
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace

StorageResult<EventBusEventRecord> SqliteStorage::create_event_bus_event(CreateEventBusEventRequest request) {
  std::function<std::expected<EventBusEventRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_bus_event(connection, request); };
  co_return co_await write<EventBusEventRecord>(std::move(body));
}

StorageResult<std::optional<EventBusEventRecord>> SqliteStorage::get_event_bus_event(std::string id) {
  std::function<std::expected<std::optional<EventBusEventRecord>, StorageError>(Connection&)> body =
      [id = std::move(id)](Connection& connection) {
        return select_optional_row<EventBusEventRecord>(connection, select_bus_events("WHERE id = ?"), {id},
                                               row_to_event_bus_event);
      };
  co_return co_await run<std::optional<EventBusEventRecord>>(std::move(body));
}

StorageResult<std::optional<EventBusEventRecord>> SqliteStorage::find_event_bus_event_by_idempotency(
    std::string tenant_id, std::string name, std::string idempotency_key, Timestamp earliest) {
  std::function<std::expected<std::optional<EventBusEventRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name), idempotency_key = std::move(idempotency_key),
       earliest](Connection& connection) {
        // A replay is recognised within its own tenant only: one tenant's key never hides
        // another tenant's event.
        return select_optional_row<EventBusEventRecord>(
            connection,
            select_bus_events("WHERE tenant_id = ? AND name = ? AND idempotency_key = ? AND emitted_at >= ? "
                          "ORDER BY emitted_at DESC LIMIT 1"),
            {tenant_id, name, idempotency_key, time_value(earliest)}, row_to_event_bus_event);
      };
  co_return co_await run<std::optional<EventBusEventRecord>>(std::move(body));
}

StorageResult<std::vector<EventBusEventRecord>> SqliteStorage::list_event_bus_events(
    std::optional<std::string> tenant_id, std::optional<std::string> name, std::int64_t limit) {
  std::function<std::expected<std::vector<EventBusEventRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name), limit](Connection& connection) {
        return select_listed_bus_events(connection, tenant_id, name, limit);
      };
  co_return co_await run<std::vector<EventBusEventRecord>>(std::move(body));
}

StorageResult<std::uint64_t> SqliteStorage::prune_event_bus_events_before(Timestamp cutoff) {
  std::function<std::expected<std::uint64_t, StorageError>(Connection&)> body = [cutoff](Connection& connection) {
    return delete_bus_events_before(connection, cutoff);
  };
  co_return co_await write<std::uint64_t>(std::move(body));
}

}  // namespace agent_storage::sqlite
