// Dynamic webhooks in PostgreSQL: the family's steps (sql/dynamic_webhooks.hpp) run on this store.

#include "sql/dynamic_webhooks.hpp"

#include "postgres/driver.hpp"
#include "postgres/pg_storage.hpp"

namespace agent_storage::postgres {

using dynamic_webhooks::CreateDynamicWebhookRequest;
using dynamic_webhooks::DynamicWebhookRecord;

// Create, delete and touch go through write_with, and get and list through read_with. Each passes
// this family's step for Driver with its arguments moved in.
StorageResult<DynamicWebhookRecord> PgStorage::create_dynamic_webhook(CreateDynamicWebhookRequest request) {
  return write_with(sql::insert_dynamic_webhook<Driver>, std::move(request));
}

StorageResult<std::optional<DynamicWebhookRecord>> PgStorage::get_dynamic_webhook(std::string tenant_id,
                                                                                  std::string name) {
  return read_with(sql::get_dynamic_webhook_row<Driver>, std::move(tenant_id), std::move(name));
}

StorageResult<std::vector<DynamicWebhookRecord>> PgStorage::list_dynamic_webhooks(
    std::optional<std::string> tenant_id) {
  // The optional tenant_id goes to the list step as given; an absent one is not replaced here.
  return read_with(sql::list_dynamic_webhook_rows<Driver>, std::move(tenant_id));
}

StorageResult<void> PgStorage::delete_dynamic_webhook(std::string tenant_id, std::string name) {
  return write_with(sql::delete_dynamic_webhook_row<Driver>, std::move(tenant_id), std::move(name));
}

StorageResult<void> PgStorage::touch_dynamic_webhook_last_fired(std::string tenant_id, std::string name, Timestamp at) {
  // at is passed by value after the moved tenant and name, in the order the touch step takes them.
  return write_with(sql::touch_dynamic_webhook_row<Driver>, std::move(tenant_id), std::move(name), at);
}

}  // namespace agent_storage::postgres
