// Dynamic webhooks in SQLite: one row of `dynamic_webhooks` per (tenant, name), holding how a
// delivery becomes a run; only `last_fired_at` changes after creation.

#include <boost/asio/awaitable.hpp>

#include "sql/row_reader.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/sqlite_storage.hpp"
#include "sqlite/tenant_rows.hpp"
#include "sqlite/values.hpp"

namespace agent_storage::sqlite {

namespace {

using dynamic_webhooks::CreateDynamicWebhookRequest;
using dynamic_webhooks::DynamicWebhookRecord;

constexpr std::string_view kWebhookColumns =
    "name, tenant_id, target, worker_list, response_mode, timeout_ms, dedupe_header, dedupe_ttl_secs, "
    "description, created_at, last_fired_at, created_by_api_key_id";

// "SELECT <columns> FROM dynamic_webhooks ", to be continued by a condition or an order.
std::string select_webhooks() {
  return std::string("SELECT ") + std::string(kWebhookColumns) + " FROM dynamic_webhooks ";
}

std::expected<DynamicWebhookRecord, StorageError> row_to_dynamic_webhook(const Statement& row) {
  sql::RowReader reader(row);
  DynamicWebhookRecord webhook;
  webhook.name = reader.key("name");
  webhook.tenant_id = reader.key("tenant_id");
  webhook.data.target = reader.optional_text("target");
  const auto worker_list = reader.optional_text("worker_list");
  webhook.data.response_mode = reader.text("response_mode");
  webhook.data.timeout_ms = reader.optional_int64("timeout_ms");
  webhook.data.dedupe_header = reader.optional_text("dedupe_header");
  webhook.data.dedupe_ttl_secs = reader.int64("dedupe_ttl_secs");
  webhook.data.description = reader.optional_text("description");
  const std::string created_at = reader.text("created_at");
  const auto last_fired_at = reader.optional_text("last_fired_at");
  webhook.created_by_api_key_id = reader.optional_text("created_by_api_key_id");
  webhook.data.worker_list = reader.parse_text_list(worker_list);
  webhook.created_at = reader.parse_time(created_at);
  webhook.last_fired_at = reader.parse_optional_time(last_fired_at);
  return std::move(reader).finish(std::move(webhook));
}

std::expected<DynamicWebhookRecord, StorageError> insert_webhook(Connection& connection,
                                                                 const CreateDynamicWebhookRequest& request) {
  const Timestamp created_at = agent_proto::time::now();
  auto worker_list = text_list_value(request.data.worker_list);
  if (!worker_list) {
    return std::unexpected(std::move(worker_list).error());
  }
  const auto& data = request.data;
  auto inserted = connection.execute(
      "INSERT INTO dynamic_webhooks (name, tenant_id, target, worker_list, response_mode, timeout_ms, "
      "dedupe_header, dedupe_ttl_secs, description, created_at, last_fired_at, created_by_api_key_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?)",
      {request.name, request.tenant_id, nullable(data.target), *worker_list, data.response_mode,
       nullable(data.timeout_ms), nullable(data.dedupe_header), data.dedupe_ttl_secs, nullable(data.description),
       time_value(created_at), nullable(request.created_by_api_key_id)});
  if (!inserted) {
    if (inserted.error().is_unique_violation()) {
      return std::unexpected(StorageError(StorageErrorCode::Conflict, "dynamic webhook already exists")
                                 .with_detail("name", request.name)
                                 .with_detail("tenant_id", request.tenant_id));
    }
    return std::unexpected(query_err(inserted.error()));
  }
  return DynamicWebhookRecord{request.name, request.tenant_id, request.data, created_at, std::nullopt,
                              request.created_by_api_key_id};
}

}  // namespace

StorageResult<DynamicWebhookRecord> SqliteStorage::create_dynamic_webhook(CreateDynamicWebhookRequest request) {
  std::function<std::expected<DynamicWebhookRecord, StorageError>(Connection&)> body =
      [request = std::move(request)](Connection& connection) { return insert_webhook(connection, request); };
  co_return co_await write<DynamicWebhookRecord>(std::move(body));
}

StorageResult<std::optional<DynamicWebhookRecord>> SqliteStorage::get_dynamic_webhook(std::string tenant_id,
                                                                                      std::string name) {
  std::function<std::expected<std::optional<DynamicWebhookRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name)](Connection& connection) {
        return get_tenant_row<DynamicWebhookRecord>(connection, select_webhooks(), tenant_id, name,
                                                    row_to_dynamic_webhook);
      };
  co_return co_await run<std::optional<DynamicWebhookRecord>>(std::move(body));
}

StorageResult<std::vector<DynamicWebhookRecord>> SqliteStorage::list_dynamic_webhooks(
    std::optional<std::string> tenant_id) {
  std::function<std::expected<std::vector<DynamicWebhookRecord>, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id)](Connection& connection) {
        return list_tenant_rows<DynamicWebhookRecord>(connection, select_webhooks(), tenant_id, row_to_dynamic_webhook);
      };
  co_return co_await run<std::vector<DynamicWebhookRecord>>(std::move(body));
}

StorageResult<void> SqliteStorage::delete_dynamic_webhook(std::string tenant_id, std::string name) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name)](Connection& connection) {
        return delete_tenant_row(connection, "DELETE FROM dynamic_webhooks WHERE tenant_id = ? AND name = ?",
                                 "dynamic webhook not found for delete", tenant_id, name);
      };
  co_return co_await write<void>(std::move(body));
}

StorageResult<void> SqliteStorage::touch_dynamic_webhook_last_fired(std::string tenant_id, std::string name,
                                                                    Timestamp at) {
  std::function<std::expected<void, StorageError>(Connection&)> body =
      [tenant_id = std::move(tenant_id), name = std::move(name), at](Connection& connection) {
        // A missing webhook changes nothing and is no error.
        return update_tenant_row(connection,
                                 "UPDATE dynamic_webhooks SET last_fired_at = ? WHERE tenant_id = ? AND name = ?",
                                 {time_value(at), tenant_id, name});
      };
  co_return co_await write<void>(std::move(body));
}

}  // namespace agent_storage::sqlite
