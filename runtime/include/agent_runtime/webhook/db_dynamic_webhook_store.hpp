#pragma once

// The dynamic-webhook store in the database: every entry is one row of the "dynamic_webhooks"
// table of the shared storage, so dynamic webhooks survive restarts. The row's primary key
// (tenant id, name) makes a second create of a pair a `Conflict`. The store keeps nothing but
// its storage handle.
//
// Storage failures never reach the caller (`tenant_store::NeutralAnswers`): each is logged at
// error level under the target "agent_runtime::dynamic_webhook_store" with the messages
// "dynamic webhook create failed", "dynamic webhook get failed", "dynamic webhook list failed",
// "dynamic webhook delete failed" and "dynamic webhook touch last_fired failed", and answered
// with nothing, an empty list, false or no answer; a Conflict on create and a NotFound on delete
// are answered without a log line. Each operation awaits one storage call, whose driver work runs
// on the storage's blocking pool.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_runtime/tenant_store/neutral_answers.hpp"
#include "agent_runtime/webhook/dynamic_webhook_store.hpp"
#include "agent_storage/dynamic_webhooks.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::webhook {

// The target of the store's log lines.
inline constexpr std::string_view kDynamicWebhookStoreLogTarget = "agent_runtime::dynamic_webhook_store";

// The insert request of a new entry: the texts unchanged, the response mode written "sync" or
// "async", the numbers as the table's signed 64-bit columns hold them (a larger value is stored
// as 2^63-1; "webhook.create" refuses one before). Pure.
[[nodiscard]] agent_storage::dynamic_webhooks::CreateDynamicWebhookRequest to_create_request(
    std::string tenant_id, std::string name, DynamicWebhookSpec spec, std::optional<std::string> created_by_api_key_id);

// record_to_entry
//
// The entry of a stored row (moved in): every field unchanged, except that only the text "sync"
// (exactly) reads as sync and any other as async, a negative `timeout_ms` reads as none and a
// negative `dedupe_ttl_secs` as 86400, so that a row written by hand never stops a delivery.
// Pure.
[[nodiscard]] DynamicWebhookEntry record_to_entry(agent_storage::dynamic_webhooks::DynamicWebhookRecord record);

class DbDynamicWebhookStore final : public DynamicWebhookStore {
 public:
  // A store over `storage` (not null, migrated), shared with the rest of the runtime.
  explicit DbDynamicWebhookStore(std::shared_ptr<agent_storage::Storage> storage);

  // The operations of `DynamicWebhookStore`, each one storage call (create_dynamic_webhook,
  // get_dynamic_webhook, list_dynamic_webhooks, delete_dynamic_webhook,
  // touch_dynamic_webhook_last_fired) answered as the header says. `created_at` is the backend's.
  agent_async::Task<std::optional<DynamicWebhookEntry>> create(std::string tenant_id, std::string name,
                                                               DynamicWebhookSpec spec,
                                                               std::optional<std::string> created_by_api_key_id) override;
  agent_async::Task<std::optional<DynamicWebhookEntry>> get(std::string tenant_id, std::string name) override;
  agent_async::Task<std::vector<DynamicWebhookEntry>> list(std::optional<std::string> tenant_id) override;
  agent_async::Task<bool> remove(std::string tenant_id, std::string name) override;
  agent_async::Task<void> touch_last_fired(std::string tenant_id, std::string name,
                                           agent_proto::time::Timestamp at) override;

 private:
  std::shared_ptr<agent_storage::Storage> storage_;
  tenant_store::NeutralAnswers answers_;
};

}  // namespace agent_runtime::webhook
