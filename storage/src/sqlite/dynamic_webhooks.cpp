// Dynamic webhooks in SQLite: the family's steps (sql/dynamic_webhooks.hpp) run on this store.

#include "sql/dynamic_webhooks.hpp"

#include "sqlite/driver.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

using dynamic_webhooks::CreateDynamicWebhookRequest;
using dynamic_webhooks::DynamicWebhookRecord;

// Webhooks are keyed by (tenant_id, name), so the same name may exist in different tenants.
// dedupe_ttl_secs falls back to 86400 seconds, 24 hours, by schema default.
StorageResult<DynamicWebhookRecord> SqliteStorage::create_dynamic_webhook(CreateDynamicWebhookRequest request) {
  return write_with(sql::insert_dynamic_webhook<Driver>, std::move(request));
}

// The lookup uses the (tenant_id, name) primary key. The optional in the result leaves room for a
// missing webhook.
StorageResult<std::optional<DynamicWebhookRecord>> SqliteStorage::get_dynamic_webhook(std::string tenant_id,
                                                                                      std::string name) {
  return read_with(sql::get_dynamic_webhook_row<Driver>, std::move(tenant_id), std::move(name));
}

// A null tenant_id is passed to the list step as is. dynamic_webhooks has an index on tenant_id.
StorageResult<std::vector<DynamicWebhookRecord>> SqliteStorage::list_dynamic_webhooks(
    std::optional<std::string> tenant_id) {
  return read_with(sql::list_dynamic_webhook_rows<Driver>, std::move(tenant_id));
}

// The row is deleted by the same composite key used to create it.
StorageResult<void> SqliteStorage::delete_dynamic_webhook(std::string tenant_id, std::string name) {
  return write_with(sql::delete_dynamic_webhook_row<Driver>, std::move(tenant_id), std::move(name));
}

// last_fired_at is nullable with no default, so a new webhook has none until a value is written.
StorageResult<void> SqliteStorage::touch_dynamic_webhook_last_fired(std::string tenant_id, std::string name,
                                                                    Timestamp at) {
  return write_with(sql::touch_dynamic_webhook_row<Driver>, std::move(tenant_id), std::move(name), at);
}

}  // namespace agent_storage::sqlite
