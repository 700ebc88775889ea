/*
 * Keeps schedule entries in the process's own table `entries_`, keyed by tenant and name, and no
 * operation awaits anything. Unlike the database store, it stores the owning extension inside each
 * entry.
 */
#include "agent_runtime/schedule/in_memory_schedule_store.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace agent_runtime::schedule {

using tenant_store::TenantKey;

agent_async::Task<std::optional<ScheduleEntry>> InMemoryScheduleStore::create(
    std::string tenant_id, std::string name, ScheduleSource source, ScheduleSpec spec,
    std::optional<std::string> owning_extension, std::optional<std::string> created_by_api_key_id) {
  ScheduleEntry entry;
  entry.name = std::move(name);
  entry.tenant_id = std::move(tenant_id);
  entry.source = source;
  entry.spec = std::move(spec);
  entry.owning_extension = std::move(owning_extension);
  entry.created_by_api_key_id = std::move(created_by_api_key_id);
  // The creation time is stamped here from `clock_`, not supplied by the caller.
  entry.created_at = clock_->wall_now();
  // The optional from `insert_new` is the create's result; glue reads an empty one as the key
  // being taken.
  co_return entries_.insert_new(std::move(entry));
}

agent_async::Task<std::optional<ScheduleEntry>> InMemoryScheduleStore::get(std::string tenant_id, std::string name) {
  co_return entries_.find(TenantKey{std::move(tenant_id), std::move(name)});
}

agent_async::Task<std::vector<ScheduleEntry>> InMemoryScheduleStore::list(std::optional<std::string> tenant_id) {
  co_return entries_.list(tenant_id);
}

agent_async::Task<bool> InMemoryScheduleStore::remove(std::string tenant_id, std::string name) {
  co_return entries_.erase(TenantKey{std::move(tenant_id), std::move(name)});
}

agent_async::Task<void> InMemoryScheduleStore::touch_last_fired(std::string tenant_id, std::string name,
                                                                agent_proto::time::Timestamp at) {
  // Nothing is returned, so the caller cannot tell whether the key existed.
  entries_.touch_last_fired(TenantKey{std::move(tenant_id), std::move(name)}, at);
  co_return;
}

}  // namespace agent_runtime::schedule
