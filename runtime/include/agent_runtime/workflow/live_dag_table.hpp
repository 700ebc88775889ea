#pragma once

// The live-run table: the server-wide map from the id of every executing workflow run to the
// run's cancellation handle and the organisation that started it. "workflow.cancel" signals a
// handle found here; the run-id rule refuses an id found here. A run enters the table through
// `register_live_dag`, which inserts only when the id is absent (two runs never share an id),
// and leaves it when its `LiveDagGuard` goes away. The table does not count runs: the server's
// active-run counter does that.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/notify.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"

namespace agent_runtime::workflow {

// One live run: its cancellation handle (shared with the run's executor; a notification on it is
// recorded before waiters are woken, so it is never lost) and the organisation of the principal
// that started it (for a schedule fire, the schedule's tenant in multi-tenant mode and the default
// organisation otherwise; the default organisation for webhook deliveries).
struct LiveDag {
  std::shared_ptr<agent_async::Notify> cancel;
  std::string org_id;
};

class LiveDagGuard;

class LiveDagTable {
 public:
  // A copy of the entry of `run_id`, or none. Takes one shard lock for the copy only.
  [[nodiscard]] std::optional<LiveDag> find(std::string_view run_id) const { return entries_.find(run_id); }
  // Whether `run_id` is live now.
  [[nodiscard]] bool contains(std::string_view run_id) const { return entries_.contains(run_id); }
  // The number of entries now (a walk over the shards).
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // Closes the table for the runtime's shutdown and signals the cancellation handle of every
  // live run; returns how many were signalled. From then on `register_live_dag` refuses every run
  // (`runtime_shutting_down`), so no run starts that nobody would stop; a run that entered before
  // is signalled. Never waits.
  std::size_t cancel_all();
  // Whether `cancel_all` has closed the table.
  [[nodiscard]] bool is_closed() const { return closed_.load(); }

 private:
  friend class LiveDagGuard;
  friend std::expected<LiveDagGuard, agent_proto::FrameworkError> register_live_dag(
      std::shared_ptr<LiveDagTable> table, std::string run_id, std::string org_id);

  concurrent::ShardedMap<std::string, LiveDag> entries_;
  std::atomic<bool> closed_{false};
};

// A run's place in the table: removes the entry of its run id when it goes away, but only while
// that entry still holds this guard's handle. Move-only.
class LiveDagGuard {
 public:
  LiveDagGuard(LiveDagGuard&& other) noexcept = default;
  LiveDagGuard& operator=(LiveDagGuard&& other) noexcept;
  LiveDagGuard(const LiveDagGuard&) = delete;
  LiveDagGuard& operator=(const LiveDagGuard&) = delete;
  ~LiveDagGuard();

  [[nodiscard]] const std::string& run_id() const noexcept { return run_id_; }
  // The run's cancellation handle, for its executor.
  [[nodiscard]] const std::shared_ptr<agent_async::Notify>& cancel() const noexcept { return cancel_; }

 private:
  friend std::expected<LiveDagGuard, agent_proto::FrameworkError> register_live_dag(
      std::shared_ptr<LiveDagTable> table, std::string run_id, std::string org_id);
  LiveDagGuard(std::shared_ptr<LiveDagTable> table, std::string run_id, std::shared_ptr<agent_async::Notify> cancel)
      : table_(std::move(table)), run_id_(std::move(run_id)), cancel_(std::move(cancel)) {}
  void release() noexcept;

  std::shared_ptr<LiveDagTable> table_;
  std::string run_id_;
  std::shared_ptr<agent_async::Notify> cancel_;
};

// REGISTRY_CONFLICT "dag_id '{run_id}' is already in flight", details {"dag_id"}; not retryable.
[[nodiscard]] agent_proto::FrameworkError dag_in_flight(std::string_view run_id);

// INTERNAL_ERROR "The runtime is shutting down; workflow run '{run_id}' was not started", details
// {"dag_id"}; retryable (another runtime, or this one once started again, may run it).
[[nodiscard]] agent_proto::FrameworkError runtime_shutting_down(std::string_view run_id);

// REGISTRY_NOT_FOUND "DAG '{run_id}' is not in flight", details {"dag_id"}; not retryable.
[[nodiscard]] agent_proto::FrameworkError dag_not_in_flight(std::string_view run_id);

// Enters `run_id` with a new cancellation handle and `org_id` into `table` (not null) when the
// id is absent, in one step, and returns the guard that keeps it there. Error: `dag_in_flight`
// when the id is live already (the table is unchanged). Never waits; thread-safe.
[[nodiscard]] std::expected<LiveDagGuard, agent_proto::FrameworkError> register_live_dag(
    std::shared_ptr<LiveDagTable> table, std::string run_id, std::string org_id);

// The run id of a run: with no requested id, or an empty one, "dag-" followed by the 32
// lower-case hexadecimal digits of a new random version-4 UUID (not looked up); otherwise the
// requested id, or `dag_in_flight` when it is live in `table`. Only reads the table: entering the
// run is `register_live_dag`. Never waits; thread-safe.
[[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> resolve_run_dag_id(
    const LiveDagTable& table, std::optional<std::string_view> requested);

}  // namespace agent_runtime::workflow
