#pragma once

// Where the runtime keeps the webhooks operators create at run time: one `DynamicWebhookEntry`
// per (tenant id, name). Two forms implement this interface: `InMemoryDynamicWebhookStore`
// (process memory, the server's default) and `DbDynamicWebhookStore` (the "dynamic_webhooks"
// table of the shared storage, chosen by [webhook] storage = "db"). The server holds one store
// through a shared handle; the webhook requests and the webhook ingress use it.
//
// No operation reports an error: the database form turns a storage failure into a log line and a
// neutral answer (nothing, false, an empty list). The store checks nothing about an entry but
// its key, and never expires one. Callers receive deep copies. Every operation may be called
// from many tasks at once, on any thread.

#include <optional>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/webhook/dynamic_webhook_entry.hpp"

namespace agent_runtime::webhook {

class DynamicWebhookStore {
 public:
  virtual ~DynamicWebhookStore() = default;

  // Stores a new entry with `created_at` = the time of creation and no `last_fired_at`, and
  // returns it. Returns nothing, and changes nothing, when the tenant id and name are taken; the
  // database form also when the database fails. Of two concurrent creates of one pair exactly
  // one gets the entry.
  [[nodiscard]] virtual agent_async::Task<std::optional<DynamicWebhookEntry>> create(
      std::string tenant_id, std::string name, DynamicWebhookSpec spec,
      std::optional<std::string> created_by_api_key_id) = 0;

  // A copy of the entry with that tenant id and name, or nothing (also when the database fails).
  [[nodiscard]] virtual agent_async::Task<std::optional<DynamicWebhookEntry>> get(std::string tenant_id,
                                                                                  std::string name) = 0;

  // Copies of the entries of `tenant_id`, or of every tenant when none is given, ordered by
  // tenant id, then name, ascending (byte order in memory; the database's order, byte order with
  // SQLite). Empty when the database fails.
  [[nodiscard]] virtual agent_async::Task<std::vector<DynamicWebhookEntry>> list(
      std::optional<std::string> tenant_id) = 0;

  // Removes the entry; true when one was removed, false when there was none (also on a second
  // removal of one pair) or the database failed.
  [[nodiscard]] virtual agent_async::Task<bool> remove(std::string tenant_id, std::string name) = 0;

  // Sets `last_fired_at` of the entry to `at`. A pair that is not stored is no error and changes
  // nothing; a database failure is only logged.
  [[nodiscard]] virtual agent_async::Task<void> touch_last_fired(std::string tenant_id, std::string name,
                                                                 agent_proto::time::Timestamp at) = 0;
};

}  // namespace agent_runtime::webhook
