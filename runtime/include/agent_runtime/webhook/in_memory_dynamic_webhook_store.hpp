#pragma once

// The dynamic-webhook store in process memory: the store the server starts with, and the one it
// keeps unless [webhook] storage selects the database. Entries end with the process. One map
// from (tenant id, name) to the entry behind one reader-writer lock (tenant_store), never held
// across a wait; `list` orders by tenant id, then name, byte by byte.

#include <memory>
#include <utility>

#include "agent_async/clock.hpp"
#include "agent_runtime/tenant_store/in_memory_tenant_store.hpp"
#include "agent_runtime/webhook/dynamic_webhook_store.hpp"

namespace agent_runtime::webhook {

class InMemoryDynamicWebhookStore final : public DynamicWebhookStore {
 public:
  // An empty store whose entries are stamped with the wall time of `clock` (not null).
  explicit InMemoryDynamicWebhookStore(std::shared_ptr<const agent_async::Clock> clock = agent_async::system_clock())
      : clock_(std::move(clock)) {}

  // The operations of `DynamicWebhookStore`; none waits for anything but the lock, none fails.
  agent_async::Task<std::optional<DynamicWebhookEntry>> create(std::string tenant_id, std::string name,
                                                               DynamicWebhookSpec spec,
                                                               std::optional<std::string> created_by_api_key_id) override;
  agent_async::Task<std::optional<DynamicWebhookEntry>> get(std::string tenant_id, std::string name) override;
  agent_async::Task<std::vector<DynamicWebhookEntry>> list(std::optional<std::string> tenant_id) override;
  agent_async::Task<bool> remove(std::string tenant_id, std::string name) override;
  agent_async::Task<void> touch_last_fired(std::string tenant_id, std::string name,
                                           agent_proto::time::Timestamp at) override;

 private:
  std::shared_ptr<const agent_async::Clock> clock_;
  tenant_store::InMemoryTenantStore<DynamicWebhookEntry> entries_;
};

}  // namespace agent_runtime::webhook
