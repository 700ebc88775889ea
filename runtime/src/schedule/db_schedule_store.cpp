/*
 * Keeps schedule entries in the storage backend, and keeps in memory only which extension declared
 * each one, since the owner is never passed to `to_create_request`. Each operation awaits one
 * storage call and hands the result to `answers_`, which turns it into a record, a list, a bool or
 * nothing. Entries are then built from the record plus an owner read from `declared_owners_` under
 * `owners_mutex_`. `create` records an owner only after storage accepted the entry, and `remove`
 * forgets it only after storage confirmed the delete, so the map follows what this process wrote.
 */
#include "agent_runtime/schedule/db_schedule_store.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_runtime/schedule/schedule_record.hpp"

namespace agent_runtime::schedule {

using tenant_store::TenantKey;

DbScheduleStore::DbScheduleStore(std::shared_ptr<agent_storage::Storage> storage)
    : storage_(std::move(storage)), answers_(kScheduleStoreLogTarget, "dag schedule") {}

agent_async::Task<std::optional<ScheduleEntry>> DbScheduleStore::create(
    std::string tenant_id, std::string name, ScheduleSource source, ScheduleSpec spec,
    std::optional<std::string> owning_extension, std::optional<std::string> created_by_api_key_id) {
  // The key is copied before the strings are moved into the request, because the answer and the
  // owner map still need it afterwards.
  TenantKey key{tenant_id, name};
  auto request = to_create_request(std::move(tenant_id), std::move(name), source, std::move(spec),
                                   std::move(created_by_api_key_id));
  auto result = co_await storage_->create_dag_schedule(std::move(request));
  auto record = answers_.created(std::move(result), key);
  // A refused or failed create returns nothing and leaves the owner map untouched.
  if (!record) co_return std::nullopt;
  // `owning_extension` is still intact here; it is moved into the map only on the next line.
  ScheduleEntry entry = record_to_entry(std::move(*record), owning_extension);
  if (owning_extension) record_declared_owner(key, std::move(*owning_extension));
  co_return entry;
}

agent_async::Task<std::optional<ScheduleEntry>> DbScheduleStore::get(std::string tenant_id, std::string name) {
  TenantKey key{std::move(tenant_id), std::move(name)};
  auto result = co_await storage_->get_dag_schedule(key.tenant_id, key.name);
  auto record = answers_.found(std::move(result), key);
  if (!record) co_return std::nullopt;
  co_return record_to_entry(std::move(*record), owner_of(key));
}

agent_async::Task<std::vector<ScheduleEntry>> DbScheduleStore::list(std::optional<std::string> tenant_id) {
  auto result = co_await storage_->list_dag_schedules(std::move(tenant_id));
  auto records = answers_.listed(std::move(result));
  // One copy of the whole map under a single shared lock, rather than a lock per record; owners
  // changed during the loop are not seen.
  const Owners owners = owners_copy();
  std::vector<ScheduleEntry> entries;
  entries.reserve(records.size());
  for (auto& record : records) {
    const auto owner = owners.find(TenantKey{record.tenant_id, record.name});
    entries.push_back(record_to_entry(std::move(record), owner == owners.end()
                                                             ? std::nullopt
                                                             : std::optional<std::string>(owner->second)));
  }
  co_return entries;
}

agent_async::Task<bool> DbScheduleStore::remove(std::string tenant_id, std::string name) {
  TenantKey key{std::move(tenant_id), std::move(name)};
  auto result = co_await storage_->delete_dag_schedule(key.tenant_id, key.name);
  // A failed delete keeps the owner, so a later `get` of a still-stored entry reports it.
  if (!answers_.removed(result, key)) co_return false;
  forget_declared(key);
  co_return true;
}

agent_async::Task<void> DbScheduleStore::touch_last_fired(std::string tenant_id, std::string name,
                                                          agent_proto::time::Timestamp at) {
  TenantKey key{std::move(tenant_id), std::move(name)};
  auto result = co_await storage_->touch_dag_schedule_last_fired(key.tenant_id, key.name, at);
  // Whatever `touched` makes of a failure stays inside it; the caller gets no result.
  answers_.touched(result, key);
}

void DbScheduleStore::record_declared_owner(const TenantKey& key, std::string owner) {
  // The exclusive lock orders writers against the shared-locked readers `owner_of` and
  // `owners_copy`.
  std::unique_lock lock(owners_mutex_);
  declared_owners_.insert_or_assign(key, std::move(owner));
}

void DbScheduleStore::forget_declared(const TenantKey& key) {
  std::unique_lock lock(owners_mutex_);
  declared_owners_.erase(key);
}

std::optional<std::string> DbScheduleStore::owner_of(const TenantKey& key) const {
  std::shared_lock lock(owners_mutex_);
  const auto it = declared_owners_.find(key);
  if (it == declared_owners_.end()) return std::nullopt;
  return it->second;
}

DbScheduleStore::Owners DbScheduleStore::owners_copy() const {
  std::shared_lock lock(owners_mutex_);
  // Returned by value, so the copy stays valid after the shared lock is released.
  return declared_owners_;
}

}  // namespace agent_runtime::schedule
