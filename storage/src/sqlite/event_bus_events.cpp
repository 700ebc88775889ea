// Event-bus events in SQLite: the family's steps (sql/event_bus_events.hpp) run on this store.

#include "sql/event_bus_events.hpp"

#include "sqlite/driver.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

using event_bus_events::CreateEventBusEventRequest;
using event_bus_events::EventBusEventRecord;

// The event's id is the table's sole primary key. tenant_id falls back to '' by schema default.
StorageResult<EventBusEventRecord> SqliteStorage::create_event_bus_event(CreateEventBusEventRequest request) {
  return write_with(sql::insert_bus_event<Driver>, std::move(request));
}

// The lookup is by event id alone, with no tenant or name.
StorageResult<std::optional<EventBusEventRecord>> SqliteStorage::get_event_bus_event(std::string id) {
  return read_with(sql::get_bus_event_row<Driver>, std::move(id));
}

// The dedupe index on (name, idempotency_key) is not unique, so several rows may share a key.
// earliest bounds the match by time, and emitted_at is indexed.
StorageResult<std::optional<EventBusEventRecord>> SqliteStorage::find_event_bus_event_by_idempotency(
    std::string tenant_id, std::string name, std::string idempotency_key, Timestamp earliest) {
  return read_with(sql::find_bus_event_row<Driver>, std::move(tenant_id), std::move(name), std::move(idempotency_key),
                   earliest);
}

// Both filters are optional and passed through with limit. The (tenant_id, name) and name indexes
// exist for them.
StorageResult<std::vector<EventBusEventRecord>> SqliteStorage::list_event_bus_events(
    std::optional<std::string> tenant_id, std::optional<std::string> name, std::int64_t limit) {
  return read_with(sql::list_bus_event_rows<Driver>, std::move(tenant_id), std::move(name), limit);
}

StorageResult<std::uint64_t> SqliteStorage::prune_event_bus_events_before(Timestamp cutoff) {
  // This prune goes through write_with rather than the transaction-wrapped path, since it touches
  // only event_bus_events.
  return write_with(sql::prune_bus_events<Driver>, cutoff);
}

}  // namespace agent_storage::sqlite
