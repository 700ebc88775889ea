/*
 * Maps dynamic webhook records to and from SQL rows for either driver. The select prefix feeds
 * row_to_dynamic_webhook, which the get and list helpers hand to the shared tenant-row helpers.
 * Insertion encodes the worker list first, stores the row with last_fired_at NULL and returns a
 * record assembled from the request. Deletion and the touch address a row by tenant and name only.
 */
#pragma once

// Dynamic webhooks, the same in both backends: one row of `dynamic_webhooks` per (tenant, name),
// holding how a delivery becomes a run; only `last_fired_at` changes after creation. The worker
// list is kept as a compact JSON array, NULL when empty. `Db` is a driver (`sqlite::Driver`,
// `postgres::Driver`); each function runs on the calling thread with the connection it is
// given, and the contracts are those of `Storage`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_proto/time/timestamp.hpp"
#include "agent_storage/dynamic_webhooks.hpp"
#include "sql/json_columns.hpp"
#include "sql/row_reader.hpp"
#include "sql/tenant_rows.hpp"
#include "sql/timestamps.hpp"

namespace agent_storage::sql {

// "SELECT <columns> FROM dynamic_webhooks ", to be continued by a condition or an order.
inline std::string select_dynamic_webhooks() {
  // Ends in a space so a WHERE or ORDER BY can follow. The names here, the INSERT below and
  // row_to_dynamic_webhook must list the same columns.
  return "SELECT name, tenant_id, target, worker_list, response_mode, timeout_ms, dedupe_header, dedupe_ttl_secs, "
         "description, created_at, last_fired_at, created_by_api_key_id FROM dynamic_webhooks ";
}

template <typename Row>
std::expected<dynamic_webhooks::DynamicWebhookRecord, error::StorageError> row_to_dynamic_webhook(const Row& row) {
  // Reads each column in turn and parses the worker list and times last, leaving error reporting
  // to finish at the end.
  RowReader reader(row);
  dynamic_webhooks::DynamicWebhookRecord webhook;
  webhook.name = reader.key("name");
  webhook.tenant_id = reader.key("tenant_id");
  webhook.data.target = reader.optional_text("target");
  const auto worker_list = reader.optional_text("worker_list");
  webhook.data.response_mode = reader.text("response_mode");
  // Kept optional, so a NULL time-out reads as absent rather than as zero; dedupe_ttl_secs below
  // has no such case.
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

template <typename Db>
std::expected<dynamic_webhooks::DynamicWebhookRecord, error::StorageError> insert_dynamic_webhook(
    typename Db::Connection& connection, const dynamic_webhooks::CreateDynamicWebhookRequest& request) {
  // One clock read serves both the stored text and the returned record.
  const auto created_at = agent_proto::time::now();
  auto worker_list = encode_optional_text_list(request.data.worker_list);
  // A worker list that cannot be encoded stops the call before the database is touched.
  if (!worker_list) {
    return std::unexpected(std::move(worker_list).error());
  }
  const auto& data = request.data;
  // Eleven parameters fill $1 to $11. last_fired_at sits among them as a literal NULL, so $11
  // binds the creator key in the twelfth column.
  auto inserted = Db::execute(
      connection,
      "INSERT INTO dynamic_webhooks (name, tenant_id, target, worker_list, response_mode, timeout_ms, "
      "dedupe_header, dedupe_ttl_secs, description, created_at, last_fired_at, created_by_api_key_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, NULL, $11)",
      {request.name, request.tenant_id, Db::nullable(data.target), Db::nullable(*worker_list), data.response_mode,
       Db::nullable(data.timeout_ms), Db::nullable(data.dedupe_header), data.dedupe_ttl_secs,
       Db::nullable(data.description), format_ts(created_at), Db::nullable(request.created_by_api_key_id)});
  if (!inserted) {
    // A taken primary key, or on SQLite any unique violation, becomes Conflict naming the webhook
    // and tenant; other failures pass through query_err.
    if (inserted.error().is_duplicate_of({"dynamic_webhooks_pkey"})) {
      return std::unexpected(error::StorageError(error::StorageErrorCode::Conflict, "dynamic webhook already exists")
                                 .with_detail("name", request.name)
                                 .with_detail("tenant_id", request.tenant_id));
    }
    return std::unexpected(Db::query_err(inserted.error()));
  }
  // Here created_at precedes last_fired_at, the reverse of the schedule record's order; the
  // nullopt mirrors the NULL written.
  return dynamic_webhooks::DynamicWebhookRecord{request.name, request.tenant_id, request.data,
                                                created_at,   std::nullopt,      request.created_by_api_key_id};
}

template <typename Db>
std::expected<std::optional<dynamic_webhooks::DynamicWebhookRecord>, error::StorageError> get_dynamic_webhook_row(
    typename Db::Connection& connection, const std::string& tenant_id, const std::string& name) {
  // The optional result tells a missing (tenant, name) apart from a query failure.
  return get_tenant_row<Db, dynamic_webhooks::DynamicWebhookRecord>(connection, select_dynamic_webhooks(), tenant_id,
                                                                    name, row_to_dynamic_webhook<typename Db::Row>);
}

template <typename Db>
std::expected<std::vector<dynamic_webhooks::DynamicWebhookRecord>, error::StorageError> list_dynamic_webhook_rows(
    typename Db::Connection& connection, const std::optional<std::string>& tenant_id) {
  return list_tenant_rows<Db, dynamic_webhooks::DynamicWebhookRecord>(connection, select_dynamic_webhooks(), tenant_id,
                                                                      row_to_dynamic_webhook<typename Db::Row>);
}

template <typename Db>
std::expected<void, error::StorageError> delete_dynamic_webhook_row(typename Db::Connection& connection,
                                                                    const std::string& tenant_id,
                                                                    const std::string& name) {
  // The placeholders take tenant_id, then name; the text is the not-found message given to
  // delete_tenant_row.
  return delete_tenant_row<Db>(connection, "DELETE FROM dynamic_webhooks WHERE tenant_id = $1 AND name = $2",
                               "dynamic webhook not found for delete", tenant_id, name);
}

// A missing webhook changes nothing and is no error.
template <typename Db>
std::expected<void, error::StorageError> touch_dynamic_webhook_row(typename Db::Connection& connection,
                                                                   const std::string& tenant_id,
                                                                   const std::string& name,
                                                                   agent_proto::time::Timestamp at) {
  // The affected-row count is not checked, so an absent row lets the statement succeed without
  // change. An existing mark is overwritten whatever its value.
  return Db::run_statement(connection,
                           "UPDATE dynamic_webhooks SET last_fired_at = $1 WHERE tenant_id = $2 AND name = $3",
                           {format_ts(at), tenant_id, name});
}

}  // namespace agent_storage::sql
