#pragma once

// The schedule store in process memory: the store the server starts with, and the one it keeps
// unless the [schedule] section selects the database. Entries end with the process. One map
// from (tenant id, name) to the entry behind one reader-writer lock; `get`, `list` and
// `snapshot` share it, `create`, `remove` and `touch_last_fired` hold it alone, and nothing is
// awaited while it is held. `list` orders by tenant id, then name, byte by byte.

#include <memory>
#include <utility>

#include "agent_async/clock.hpp"
#include "agent_runtime/schedule/schedule_store.hpp"
#include "agent_runtime/tenant_store/in_memory_tenant_store.hpp"

namespace agent_runtime::schedule {

class InMemoryScheduleStore final : public ScheduleStore {
 public:
  // An empty store whose entries are stamped with the wall time of `clock` (not null): the
  // server's, so that the periods of "@every" schedules follow the clock their tasks wait on.
  explicit InMemoryScheduleStore(std::shared_ptr<const agent_async::Clock> clock = agent_async::system_clock())
      : clock_(std::move(clock)) {}

  // The operations of `ScheduleStore`; none waits for anything but the lock, and none fails.
  // `create` stamps `created_at` with the clock's wall time (UTC, nanoseconds).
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
  std::shared_ptr<const agent_async::Clock> clock_;
  tenant_store::InMemoryTenantStore<ScheduleEntry> entries_;
};

}  // namespace agent_runtime::schedule
