#pragma once

// Where the runtime keeps its schedules: every declared and every dynamic schedule is one
// `ScheduleEntry`, identified by (tenant id, name), at most one per pair whatever its source.
// Two forms implement this interface: `InMemoryScheduleStore` (process memory) and
// `DbScheduleStore` (the "dag_schedules" table of the shared storage). The server and the
// schedule driver hold one store through a shared handle.
//
// No operation reports an error: the database form turns a storage failure into a log line and
// a neutral answer (nothing, false, an empty list). The store checks nothing about an entry but
// its key; callers validate the `ScheduleSpec` before `create`. Callers always receive deep copies.
// Every operation may be called from many tasks at once, on any thread; the store must outlive
// the tasks it returns (callers hold it through its shared handle).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/schedule/schedule_entry.hpp"
#include "agent_runtime/schedule/schedule_source.hpp"
#include "agent_runtime/schedule/schedule_spec.hpp"

namespace agent_runtime::schedule {

class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;

  // Stores a new entry with these values, `created_at` = the time of creation and no
  // `last_fired_at`, and returns it. Returns nothing, and changes nothing, when an entry with
  // the same tenant id and name exists, whatever its source; the database form also returns
  // nothing when the database fails. Of two concurrent creates of one pair exactly one gets
  // the entry.
  [[nodiscard]] virtual agent_async::Task<std::optional<ScheduleEntry>> create(
      std::string tenant_id, std::string name, ScheduleSource source, ScheduleSpec spec,
      std::optional<std::string> owning_extension, std::optional<std::string> created_by_api_key_id) = 0;

  // A copy of the entry with that tenant id and name, or nothing (also when the database fails).
  [[nodiscard]] virtual agent_async::Task<std::optional<ScheduleEntry>> get(std::string tenant_id,
                                                                           std::string name) = 0;

  // Copies of the entries of `tenant_id`, or of every tenant when none is given, ordered by
  // tenant id and then name, ascending (byte order in memory; the database's order, byte order
  // with SQLite, in the database form). Empty when the database fails.
  [[nodiscard]] virtual agent_async::Task<std::vector<ScheduleEntry>> list(std::optional<std::string> tenant_id) = 0;

  // Removes the entry; true when one was removed, false when there was none (also on a second
  // delete of one pair) or the database failed.
  [[nodiscard]] virtual agent_async::Task<bool> remove(std::string tenant_id, std::string name) = 0;

  // Sets `last_fired_at` of the entry to `at`, whatever it held before. A pair that is not
  // stored is no error and changes nothing; a database failure is only logged.
  [[nodiscard]] virtual agent_async::Task<void> touch_last_fired(std::string tenant_id, std::string name,
                                                                 agent_proto::time::Timestamp at) = 0;

  // Copies of every entry of every tenant, ordered like `list`: `list` without a tenant id. The
  // schedule driver reads it at start and for the catch-up sweep.
  [[nodiscard]] agent_async::Task<std::vector<ScheduleEntry>> snapshot();
};

}  // namespace agent_runtime::schedule
