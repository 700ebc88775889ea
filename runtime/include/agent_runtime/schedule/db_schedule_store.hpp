#pragma once

// The schedule store in the database: every entry is one row of the "dag_schedules" table of
// the shared storage, so schedules survive restarts. The row's primary key (tenant id, name)
// makes a second create of a pair a `Conflict`. The table has no column for the owning
// extension: the store keeps the owners of the entries this process created in
// `declared_owners`, which starts empty in every process, so an entry created by an earlier
// run comes back without its owner.
//
// Storage failures never reach the caller (see `tenant_store::NeutralAnswers`): each is logged
// at error level under the target "agent_runtime::schedule::store" with the messages "dag
// schedule create failed", "dag schedule get failed", "dag schedule list failed", "dag schedule
// delete failed" and "dag schedule touch last_fired failed", and answered with nothing, an
// empty list, false or no answer; a Conflict on create and a NotFound on delete are answered
// without a log line. After a failed create the owners are unchanged; after a failed delete the
// owner stays.
//
// Each operation awaits one storage call, whose driver work runs on the storage's blocking pool,
// so no operation blocks the thread that awaits it. The owners' lock is never held across a
// storage call: the call completes first, then the lock is taken for one map operation (or, in
// `list`, one copy of the map). So a `get` that runs between a create's insert and its owner
// record sees the entry without its owner.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "agent_runtime/schedule/schedule_store.hpp"
#include "agent_runtime/tenant_store/neutral_answers.hpp"
#include "agent_runtime/tenant_store/tenant_key.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::schedule {

// The target of the store's log lines.
inline constexpr std::string_view kScheduleStoreLogTarget = "agent_runtime::schedule::store";

class DbScheduleStore final : public ScheduleStore {
 public:
  // A store over `storage`, shared with the rest of the runtime; `declared_owners` starts
  // empty. `storage` must be non-null and migrated.
  explicit DbScheduleStore(std::shared_ptr<agent_storage::Storage> storage);

  // The operations of `ScheduleStore`, each one storage call (create_dag_schedule,
  // get_dag_schedule, list_dag_schedules, delete_dag_schedule, touch_dag_schedule_last_fired)
  // answered as the header says. `create` records a given owner after the row is written;
  // `remove` forgets the owner after the row is deleted; `get`, `list` and `snapshot` read the
  // owners back; `touch_last_fired` leaves them alone. `created_at` is the backend's.
  agent_async::Task<std::optional<ScheduleEntry>> create(std::string tenant_id, std::string name,
                                                         ScheduleSource source, ScheduleSpec spec,
                                                         std::optional<std::string> owning_extension,
                                                         std::optional<std::string> created_by_api_key_id) override;
  agent_async::Task<std::optional<ScheduleEntry>> get(std::string tenant_id, std::string name) override;
  agent_async::Task<std::vector<ScheduleEntry>> list(std::optional<std::string> tenant_id) override;
  agent_async::Task<bool> remove(std::string tenant_id, std::string name) override;
  agent_async::Task<void> touch_last_fired(std::string tenant_id, std::string name,
                                           agent_proto::time::Timestamp at) override;

 private:
  using Owners = std::unordered_map<tenant_store::TenantKey, std::string, tenant_store::TenantKeyHash>;

  // Sets the owner of `key`, replacing an earlier one.
  void record_declared_owner(const tenant_store::TenantKey& key, std::string owner);
  // Removes the owner of `key`, if any.
  void forget_declared(const tenant_store::TenantKey& key);
  // The owner of `key`, if any.
  [[nodiscard]] std::optional<std::string> owner_of(const tenant_store::TenantKey& key) const;
  // A copy of every owner.
  [[nodiscard]] Owners owners_copy() const;

  std::shared_ptr<agent_storage::Storage> storage_;
  tenant_store::NeutralAnswers answers_;
  mutable std::shared_mutex owners_mutex_;
  Owners declared_owners_;
};

}  // namespace agent_runtime::schedule
