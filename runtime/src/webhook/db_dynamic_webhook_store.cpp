/*
 * Keeps dynamic webhooks in the shared storage layer. Each store call builds its storage request,
 * awaits the matching storage coroutine and hands the raw result to answers_ (built with the
 * store's log target), which reduces it to a record, an empty answer or a flag for that tenant and
 * name. to_create_request and record_to_entry translate between the runtime's unsigned spec fields
 * and the storage columns, which are signed 64-bit integers plus a text response mode. Values that
 * would not fit are clamped on the way in and replaced on the way out.
 */
#include "agent_runtime/webhook/db_dynamic_webhook_store.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_runtime::webhook {

using agent_storage::dynamic_webhooks::CreateDynamicWebhookRequest;
using agent_storage::dynamic_webhooks::DynamicWebhookRecord;
using tenant_store::TenantKey;

namespace {

// Used when a stored dedupe TTL reads back negative; 86400 seconds is one day.
constexpr std::uint64_t kDefaultDedupeTtlSecs = 86400;

// Clamps to the largest int64 so the signed column cannot wrap. For example, UINT64_MAX becomes
// 9223372036854775807, while 30000 stays 30000.
std::int64_t to_column(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Moves every field out of its arguments, so the caller's spec and strings are left moved-from.
// The response mode is stored as its text form, and a missing timeout leaves the column unset
// rather than zero.
CreateDynamicWebhookRequest to_create_request(std::string tenant_id, std::string name, DynamicWebhookSpec spec,
                                              std::optional<std::string> created_by_api_key_id) {
  CreateDynamicWebhookRequest request;
  request.name = std::move(name);
  request.tenant_id = std::move(tenant_id);
  auto& data = request.data;
  data.target = std::move(spec.target);
  data.worker_list = std::move(spec.worker_list);
  data.response_mode = std::string(agent_proto::encoding::text_of(spec.response_mode));
  if (spec.timeout_ms) data.timeout_ms = to_column(*spec.timeout_ms);
  data.dedupe_header = std::move(spec.dedupe_header);
  data.dedupe_ttl_secs = to_column(spec.dedupe_ttl_secs);
  data.description = std::move(spec.description);
  request.created_by_api_key_id = std::move(created_by_api_key_id);
  return request;
}

// The inverse of to_create_request. Any response mode text other than exactly "sync" reads back as
// async, so an unknown or differently cased value is not an error.
DynamicWebhookEntry record_to_entry(DynamicWebhookRecord record) {
  DynamicWebhookEntry entry;
  auto& data = record.data;
  entry.spec.target = std::move(data.target);
  entry.spec.worker_list = std::move(data.worker_list);
  entry.spec.response_mode =
      data.response_mode == "sync" ? agent_proto::WebhookResponseMode::sync : agent_proto::WebhookResponseMode::async;
  // A negative stored timeout is dropped, leaving no timeout instead of wrapping to a huge
  // unsigned value.
  if (data.timeout_ms && *data.timeout_ms >= 0) entry.spec.timeout_ms = static_cast<std::uint64_t>(*data.timeout_ms);
  entry.spec.dedupe_header = std::move(data.dedupe_header);
  // A negative TTL such as -1 yields 86400 rather than a window near UINT64_MAX.
  entry.spec.dedupe_ttl_secs =
      data.dedupe_ttl_secs >= 0 ? static_cast<std::uint64_t>(data.dedupe_ttl_secs) : kDefaultDedupeTtlSecs;
  entry.spec.description = std::move(data.description);
  entry.name = std::move(record.name);
  entry.tenant_id = std::move(record.tenant_id);
  entry.created_by_api_key_id = std::move(record.created_by_api_key_id);
  entry.created_at = record.created_at;
  entry.last_fired_at = record.last_fired_at;
  return entry;
}

DbDynamicWebhookStore::DbDynamicWebhookStore(std::shared_ptr<agent_storage::Storage> storage)
    : storage_(std::move(storage)), answers_(kDynamicWebhookStoreLogTarget, "dynamic webhook") {}

agent_async::Task<std::optional<DynamicWebhookEntry>> DbDynamicWebhookStore::create(
    std::string tenant_id, std::string name, DynamicWebhookSpec spec, std::optional<std::string> created_by_api_key_id) {
  // The key is copied before the strings are moved into the request, because answers_ still needs
  // the tenant and name after the storage call.
  TenantKey key{tenant_id, name};
  auto request = to_create_request(std::move(tenant_id), std::move(name), std::move(spec),
                                   std::move(created_by_api_key_id));
  auto result = co_await storage_->create_dynamic_webhook(std::move(request));
  // answers_ turns a failed or refused create into no record, and create then yields nullopt.
  auto record = answers_.created(std::move(result), key);
  if (!record) co_return std::nullopt;
  co_return record_to_entry(std::move(*record));
}

agent_async::Task<std::optional<DynamicWebhookEntry>> DbDynamicWebhookStore::get(std::string tenant_id,
                                                                                 std::string name) {
  // The key owns the strings; storage reads them through it, and the same key then goes to
  // answers_.
  TenantKey key{std::move(tenant_id), std::move(name)};
  auto result = co_await storage_->get_dynamic_webhook(key.tenant_id, key.name);
  auto record = answers_.found(std::move(result), key);
  if (!record) co_return std::nullopt;
  co_return record_to_entry(std::move(*record));
}

agent_async::Task<std::vector<DynamicWebhookEntry>> DbDynamicWebhookStore::list(std::optional<std::string> tenant_id) {
  auto result = co_await storage_->list_dynamic_webhooks(std::move(tenant_id));
  // Whatever answers_ makes of a storage failure, list itself returns only entries and never an
  // error.
  auto records = answers_.listed(std::move(result));
  std::vector<DynamicWebhookEntry> entries;
  entries.reserve(records.size());
  for (auto& record : records) entries.push_back(record_to_entry(std::move(record)));
  co_return entries;
}

agent_async::Task<bool> DbDynamicWebhookStore::remove(std::string tenant_id, std::string name) {
  TenantKey key{std::move(tenant_id), std::move(name)};
  auto result = co_await storage_->delete_dynamic_webhook(key.tenant_id, key.name);
  // The flag the caller sees is the one answers_.removed derives from the storage result.
  co_return answers_.removed(result, key);
}

agent_async::Task<void> DbDynamicWebhookStore::touch_last_fired(std::string tenant_id, std::string name,
                                                                agent_proto::time::Timestamp at) {
  TenantKey key{std::move(tenant_id), std::move(name)};
  auto result = co_await storage_->touch_dynamic_webhook_last_fired(key.tenant_id, key.name, at);
  // The outcome goes only to answers_ and is not returned, so a failed touch does not reach the
  // caller.
  answers_.touched(result, key);
}

}  // namespace agent_runtime::webhook
