/*
 * Keeps one running task per tenant and name in a map that all copies of a handle share through
 * DriverState. create fills that state and attach_runtime records the runtime once. spawn_task
 * registers a ScheduleTaskHandle and starts run_schedule_loop on a strand of its own. remove and
 * shutdown notify a handle's wake so a sleeping loop returns. trigger_now fires a stored schedule
 * at once through dispatch_fire, and emit sends schedule events to the router and telemetry when
 * each is present.
 */
#include "agent_runtime/schedule/schedule_driver.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent_async/io_executor.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_runtime/schedule/cron_schedule.hpp"
#include "agent_runtime/schedule/time_zone.hpp"
#include "agent_runtime/server/subscriber_reach.hpp"
#include "schedule/driver_state.hpp"

namespace agent_runtime::schedule {

namespace asio = boost::asio;
using agent_proto::time::Timestamp;
using tenant_store::TenantKey;

ScheduleDriverHandle ScheduleDriver::create(config::ScheduleConfig config, std::shared_ptr<ScheduleStore> store,
                                            std::optional<observability::MetricsHandle> metrics,
                                            std::optional<observability::TelemetryBus> telemetry,
                                            std::optional<router::Router> router,
                                            std::shared_ptr<const agent_async::Clock> clock) {
  // Every handle built from this state shares the task map, mutexes and signals.
  auto state = std::make_shared<DriverState>();
  state->config = std::move(config);
  state->store = std::move(store);
  state->metrics = std::move(metrics);
  state->telemetry = std::move(telemetry);
  state->router = std::move(router);
  state->clock = std::move(clock);
  return ScheduleDriverHandle(std::move(state));
}

// Only the first call takes effect; later calls return under the lock without touching the stored
// runtime, which is held weakly.
void ScheduleDriverHandle::attach_runtime(std::weak_ptr<const server::RuntimeServer> runtime) const {
  std::lock_guard lock(state_->runtime_mutex);
  if (state_->attached) return;
  state_->attached = true;
  state_->runtime = std::move(runtime);
}

agent_async::Task<void> ScheduleDriverHandle::add(ScheduleEntry entry) const {
  co_await spawn_schedule_task(std::move(entry));
}

agent_async::Task<void> ScheduleDriverHandle::spawn_schedule_task(ScheduleEntry entry) const {
  co_await spawn_task(std::move(entry), true);
}

// With replace true, a task already under the key has its handle swapped for the new one and its
// wake notified. With replace false, the earlier task is kept and nothing is spawned.
agent_async::Task<void> ScheduleDriverHandle::spawn_task(ScheduleEntry entry, bool replace) const {
  TenantKey key{entry.tenant_id, entry.name};
  auto handle = std::make_shared<ScheduleTaskHandle>();
  std::shared_ptr<ScheduleTaskHandle> replaced;
  bool kept_earlier = false;
  {
    std::unique_lock lock(state_->tasks_mutex);
    auto [it, inserted] = state_->tasks.try_emplace(std::move(key), handle);
    // Example: the key is already present and replace is true, so inserted is false, the old
    // handle moves into replaced, and the map now points at the new handle.
    if (!inserted && replace) replaced = std::exchange(it->second, handle);
    kept_earlier = !inserted && !replace;
  }
  if (kept_earlier) co_return;
  // Notified after tasks_mutex is released, so no listener is woken while the lock is held.
  if (replaced) replaced->wake.notify_waiters();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The loop runs on a fresh strand over the caller's I/O executor. Its completion is only logged,
  // so this coroutine returns without waiting for the loop.
  asio::co_spawn(asio::make_strand(agent_async::io_executor_of(executor)),
                 run_schedule_loop(*this, std::move(handle), std::move(entry)),
                 agent_async::LogCompletion{"schedule task"});
}

// Unknown keys are ignored. The handle leaves the map before its wake is notified, so a woken loop
// never finds itself still registered.
void ScheduleDriverHandle::remove(std::string_view tenant_id, std::string_view name) const {
  std::shared_ptr<ScheduleTaskHandle> removed;
  {
    std::unique_lock lock(state_->tasks_mutex);
    const auto it = state_->tasks.find(TenantKey{std::string(tenant_id), std::string(name)});
    if (it == state_->tasks.end()) return;
    removed = std::move(it->second);
    state_->tasks.erase(it);
  }
  removed->wake.notify_waiters();
}

// Fails when the store has no entry. The fire uses now as both fire time and scheduled instant,
// with no missed fires and the final flag true, where the schedule loop passes false.
agent_async::Task<FireResult> ScheduleDriverHandle::trigger_now(std::string tenant_id, std::string name) const {
  auto entry = co_await state_->store->get(tenant_id, name);
  if (!entry) co_return std::unexpected("schedule '" + name + "' for tenant '" + tenant_id + "' not found");
  const Timestamp now = state_->clock->wall_now();
  std::shared_ptr<ScheduleTaskHandle> handle;
  {
    // A shared lock is enough because the map is only read here.
    std::shared_lock lock(state_->tasks_mutex);
    const auto it = state_->tasks.find(TenantKey{tenant_id, name});
    if (it != state_->tasks.end()) handle = it->second;
  }
  // With no running task, a fresh handle stands in, so no loop's in-flight count is touched.
  if (!handle) handle = std::make_shared<ScheduleTaskHandle>();
  std::vector<Timestamp> no_missed_fires;
  co_return co_await dispatch_fire(std::move(*entry), std::move(handle), now, now, std::move(no_missed_fires), true);
}

// Yields nothing when the store has no entry or when next_fire_of finds no instant.
agent_async::Task<std::optional<Timestamp>> ScheduleDriverHandle::next_fire_at(std::string tenant_id, std::string name,
                                                                              Timestamp after) const {
  auto entry = co_await state_->store->get(std::move(tenant_id), std::move(name));
  if (!entry) co_return std::nullopt;
  co_return next_fire_of(*entry, after);
}

// Empty when the cron text no longer parses, the zone is unknown, or next_after fails; the entry's
// created_at is passed to next_after as well.
std::optional<Timestamp> next_fire_of(const ScheduleEntry& entry, Timestamp after) {
  auto cron = CronSchedule::parse(entry.spec.cron_expr);
  if (!cron) return std::nullopt;
  const std::optional<TimeZone> zone = TimeZone::find(entry.spec.tz);
  if (!zone) return std::nullopt;
  auto next = cron->next_after(after, *zone, entry.created_at);
  if (!next) return std::nullopt;
  return *next;
}

// The router gets the message first, with a reach computed from the live runtime and the tenant.
// Telemetry then receives the moved message, so the broadcast has to come first.
void ScheduleDriverHandle::emit(std::string_view event, std::string_view tenant_id, agent_proto::Json payload) const {
  agent_proto::EventMsg message;
  message.category = agent_proto::EventCategory::schedule;
  message.event_type = std::string(event);
  message.data = std::move(payload);
  if (state_->router) state_->router->broadcast_event(message, server::subscriber_reach(state_->live_runtime(), tenant_id));
  if (state_->telemetry) state_->telemetry->emit(std::move(message));
}

// Raises the shutdown signal first, then wakes every registered task under the exclusive lock, so
// a loop waiting on either listener returns.
void ScheduleDriverHandle::shutdown() const {
  state_->shutdown_signal.notify_waiters();
  std::unique_lock lock(state_->tasks_mutex);
  for (const auto& [key, handle] : state_->tasks) handle->wake.notify_waiters();
}

bool ScheduleDriverHandle::is_shutting_down() const { return state_->shutting_down(); }

const std::shared_ptr<ScheduleStore>& ScheduleDriverHandle::store() const { return state_->store; }

const std::shared_ptr<const agent_async::Clock>& ScheduleDriverHandle::clock() const { return state_->clock; }

}  // namespace agent_runtime::schedule
