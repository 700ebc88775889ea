/*
 * Keeps dynamic webhooks in process memory, behind the same create, get, list, remove and
 * touch_last_fired calls as the storage-backed store. Each coroutine works synchronously on
 * entries_, keyed by tenant and name, and finishes without awaiting anything.
 */
#include "agent_runtime/webhook/in_memory_dynamic_webhook_store.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::webhook {

using tenant_store::TenantKey;

agent_async::Task<std::optional<DynamicWebhookEntry>> InMemoryDynamicWebhookStore::create(
    std::string tenant_id, std::string name, DynamicWebhookSpec spec, std::optional<std::string> created_by_api_key_id) {
  DynamicWebhookEntry entry;
  entry.spec = std::move(spec);
  entry.name = std::move(name);
  entry.tenant_id = std::move(tenant_id);
  entry.created_by_api_key_id = std::move(created_by_api_key_id);
  // Only the creation time is set here; last_fired_at keeps its default until touch_last_fired.
  entry.created_at = clock_->wall_now();
  // The optional comes straight from insert_new; create adds no check of its own for an existing
  // tenant and name.
  co_return entries_.insert_new(std::move(entry));
}

agent_async::Task<std::optional<DynamicWebhookEntry>> InMemoryDynamicWebhookStore::get(std::string tenant_id,
                                                                                       std::string name) {
  co_return entries_.find(TenantKey{std::move(tenant_id), std::move(name)});
}

agent_async::Task<std::vector<DynamicWebhookEntry>> InMemoryDynamicWebhookStore::list(
    std::optional<std::string> tenant_id) {
  co_return entries_.list(tenant_id);
}

agent_async::Task<bool> InMemoryDynamicWebhookStore::remove(std::string tenant_id, std::string name) {
  co_return entries_.erase(TenantKey{std::move(tenant_id), std::move(name)});
}

agent_async::Task<void> InMemoryDynamicWebhookStore::touch_last_fired(std::string tenant_id, std::string name,
                                                                      agent_proto::time::Timestamp at) {
  entries_.touch_last_fired(TenantKey{std::move(tenant_id), std::move(name)}, at);
  co_return;
}

}  // namespace agent_runtime::webhook
