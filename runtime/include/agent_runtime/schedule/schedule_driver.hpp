#pragma once

// The schedule driver: what turns the stored schedules into workflow runs. Every schedule gets a
// task of its own that sleeps until the schedule's next fire instant (on the driver's clock),
// reads the schedule again and fires it, unless as many of its runs are in flight as its
// `max_inflight` allows, in which case that instant is dropped with a "schedule_skipped" event.
// A fire becomes one workflow run through the server the driver is attached to; its events go
// to the subscribed extensions and to telemetry, its metrics to the metrics handle. At start the
// driver first makes up for the fires missed while the runtime was down (the catch-up sweep),
// then starts one task per stored schedule; at shutdown it stops every task. The driver neither
// stores nor validates schedules itself (schedule_store.hpp, schedule_checks.hpp), owns no
// thread, and never stops a run it started.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/clock.hpp"
#include "agent_async/notify.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/config/subsystem_sections.hpp"
#include "agent_runtime/observability/metrics.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/schedule/schedule_entry.hpp"
#include "agent_runtime/schedule/schedule_store.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}  // namespace agent_runtime::server

namespace agent_runtime::schedule {

// The target of the driver's log lines.
inline constexpr std::string_view kScheduleDriverLogTarget = "agent_runtime::schedule::driver";

// The control record of one schedule task, shared by the task, the driver's task table, the
// schedule's fires and their run tasks. A record is also made on its own, outside the table, for
// a manual fire of a schedule without a task and for the fires of the catch-up sweep.
struct ScheduleTaskHandle {
  // Raised once to stop the task, and then for good: `has_notified` is the stopped flag, so a
  // stopped task never fires again, also when the stop came before it listened.
  agent_async::Notify wake;
  // The runs started by fires counted on this record and not yet ended.
  std::atomic<std::uint32_t> in_flight{0};

  // Whether the task was told to stop. Thread-safe.
  [[nodiscard]] bool stopped() const { return wake.has_notified(); }
};

// A fire's outcome as its caller sees it: the fire id ("dag-sched-" and 32 lower-case hexadecimal
// digits, the id of the run it started), or a message text.
using FireResult = std::expected<std::string, std::string>;

struct DriverState;

// A shared handle on one driver: copies share its state, which lives until the last copy goes.
// Every operation may be called from any task on any thread of the runtime's io_context. The
// task table behind the handle is a plain reader-writer lock, held only for a map operation (or,
// at shutdown, one pass over the table), never across a wait.
class ScheduleDriverHandle {
 public:
  // Gives the driver its server, the first time only (a later call keeps the first). The
  // reference is weak: the driver never keeps the server alive. Until it is given, or once the
  // server has gone, every fire fails with "runtime not attached or dropped". Never waits.
  void attach_runtime(std::weak_ptr<const server::RuntimeServer> runtime) const;

  // `spawn_schedule_task` of a schedule the store has just accepted.
  [[nodiscard]] agent_async::Task<void> add(ScheduleEntry entry) const;

  // Starts the task of `entry` on a strand of its own (of the io_context the caller runs on) and
  // enters its control record in the task table under (tenant id, name); a task that held the
  // key before is told to stop, so a schedule never runs in two tasks. Nothing about the entry
  // is checked here: a task whose cron text or zone is invalid logs that once and ends (see
  // below). The task is not awaited. Call it from a coroutine on the runtime's io_context.
  //
  // The task: parses the cron text ("cron expression failed to parse at driver start; schedule
  // disabled" at error level, fields schedule, tenant, error) and finds the zone ("schedule
  // timezone is not in IANA database; schedule disabled", fields schedule, tz), ending on a
  // failure; then, until it is stopped or the driver shuts down, computes the first fire instant
  // after the later of now and the last instant it handled (the entry's `last_fired_at` at
  // first; a failure logs "cron next-fire computation failed; schedule disabled" and ends the
  // task), sleeps until that instant (at most an hour at a time, so a wall clock that is set is
  // followed within the hour), reads the schedule from the store and fires it with
  // `dispatch_fire`, or drops it when `in_flight` has reached the stored `max_inflight` (metric
  // reason "max_inflight_exceeded", event "schedule_skipped"). A schedule the store does not
  // return skips that instant only, with one warning "schedule not found at its fire instant;
  // instant skipped" (fields schedule, tenant, scheduled_for) until a read succeeds again.
  [[nodiscard]] agent_async::Task<void> spawn_schedule_task(ScheduleEntry entry) const;

  // Takes the task of (tenant id, name) out of the table and tells it to stop: a sleeping task
  // ends at once, a firing one after its fire. A key without a task is no error. Touches neither
  // the store nor runs already started. Never waits.
  void remove(std::string_view tenant_id, std::string_view name) const;

  // A manual fire of the stored schedule now: its fire id, or "schedule '{name}' for tenant
  // '{tenant}' not found", or the message of `dispatch_fire`. No `max_inflight` check is made;
  // the fire counts on the schedule task's record when the table has one (so it can make the task
  // drop a regular fire), else on a fresh record.
  [[nodiscard]] agent_async::Task<FireResult> trigger_now(std::string tenant_id, std::string name) const;

  // `next_fire_of` the stored schedule: nothing also when the store does not return it. Logs
  // nothing.
  [[nodiscard]] agent_async::Task<std::optional<agent_proto::time::Timestamp>> next_fire_at(
      std::string tenant_id, std::string name, agent_proto::time::Timestamp after) const;

  // Sends the event {category "schedule", `event`, `payload`} to the extensions subscribed to
  // "schedule.{event}" through the router, then records it on the telemetry bus; each when the
  // driver has one. `tenant_id` is the tenant of the schedule the event is about: with an attached
  // server in multi-tenant operation, only that organisation's subscribers (and "super_admin"
  // ones) receive it. Reports nothing; never waits.
  void emit(std::string_view event, std::string_view tenant_id, agent_proto::Json payload) const;

  // One fire of `entry` becoming one workflow run. With the server the driver is attached to:
  // makes the fire id, builds the run's input (`compose_input_envelope`), adds 1 to
  // `handle->in_flight`, records the fired counter, the in-flight gauge and the fire lag
  // (`fired_at` - `scheduled_for` in whole milliseconds, in seconds), emits "schedule_fired",
  // stamps `last_fired_at` with `fired_at` in the store (awaited), and hands the run to a task of
  // the server's, which runs the target (or, without one, the worker list) with the default run
  // options, the fire id as the run's id, and the schedule's tenant as its organisation in
  // multi-tenant mode (the server's default organisation, or "default", otherwise); when the run
  // ends, successful or not, the task subtracts 1 from `in_flight`, lowers the gauge and sends
  // "schedule_dispatched" with outcome "completed" or "failed". Returns the fire id once the run
  // is handed over, without waiting for it. Errors, with nothing counted, recorded, announced or
  // stamped: "runtime not attached or dropped"; the random source's failure text. `missed_fires`
  // are the instants a catch-up fire stands for; `manual` marks `trigger_now`'s fires. No
  // `max_inflight` check is made here.
  [[nodiscard]] agent_async::Task<FireResult> dispatch_fire(ScheduleEntry entry,
                                                            std::shared_ptr<ScheduleTaskHandle> handle,
                                                            agent_proto::time::Timestamp fired_at,
                                                            agent_proto::time::Timestamp scheduled_for,
                                                            std::vector<agent_proto::time::Timestamp> missed_fires,
                                                            bool manual) const;

  // The catch-up sweep, then one task per stored schedule in the order of a second snapshot (by
  // tenant id, then name), skipping a key that already has a task (one an extension declared
  // meanwhile). Called once, by the task the server's start spawns. Once the driver shuts down,
  // neither the sweep nor the spawning goes on.
  [[nodiscard]] agent_async::Task<void> start() const;

  // For every stored schedule that has fired before and whose cron text and zone are valid: the
  // instants after its `last_fired_at` and not later than the time the sweep began, oldest first,
  // at most `catch_up_max_fires_per_schedule` (at least one when there is one: with the limit 0,
  // the first), handled as its policy says: "skip" counts each as a dropped fire (reason
  // "missed_fire_skip") and stamps the last; "run_one" fires once for the last, listing all;
  // "run_all" fires each in turn. Events: "schedule_catch_up_truncated" (cap) when collecting
  // stopped at the limit, "schedule_catch_up_started" (missed_count, policy) and
  // "schedule_catch_up_completed" (policy). Catch-up fires count on a fresh record and are never
  // dropped for `max_inflight`. The sweep stops at shutdown, leaving the schedules not yet
  // handled, and the instants not yet fired, unstamped.
  [[nodiscard]] agent_async::Task<void> run_catch_up_sweep() const;

  // Stops the driver for good: raises the shutdown signal (every waiting task wakes and ends;
  // a firing one ends after its fire; a task spawned later ends at once) and tells every task in
  // the table to stop. The table is not emptied, nothing is awaited, and runs already started
  // go on to their end and report it. Never waits.
  void shutdown() const;

  // Whether `shutdown` has been called. Thread-safe.
  [[nodiscard]] bool is_shutting_down() const;

  // The store the driver reads and stamps.
  [[nodiscard]] const std::shared_ptr<ScheduleStore>& store() const;

  // The clock every time of the driver is read from and waited on.
  [[nodiscard]] const std::shared_ptr<const agent_async::Clock>& clock() const;

 private:
  friend class ScheduleDriver;
  explicit ScheduleDriverHandle(std::shared_ptr<DriverState> state) : state_(std::move(state)) {}

  // The schedule task of `entry`, stopped through `handle`.
  [[nodiscard]] static agent_async::Task<void> run_schedule_loop(ScheduleDriverHandle driver,
                                                                 std::shared_ptr<ScheduleTaskHandle> handle,
                                                                 ScheduleEntry entry);
  // Starts the task of `entry`: replacing a task of its key when `replace`, else only when the
  // key has none. Call it from a coroutine (whose executor the task's strand is made from).
  [[nodiscard]] agent_async::Task<void> spawn_task(ScheduleEntry entry, bool replace) const;
  // The missed instants of one schedule, and their handling (catch_up_sweep.cpp).
  [[nodiscard]] agent_async::Task<void> catch_up(ScheduleEntry entry, agent_proto::time::Timestamp now) const;

  std::shared_ptr<DriverState> state_;
};

// next_fire_of
//
// The first fire instant of `entry` after `after` ("@every" periods counted from its
// `created_at`); nothing when its cron text does not parse, its zone is not known or no instant
// follows. Pure; logs nothing.
[[nodiscard]] std::optional<agent_proto::time::Timestamp> next_fire_of(const ScheduleEntry& entry,
                                                                      agent_proto::time::Timestamp after);

class ScheduleDriver {
 public:
  // ScheduleDriver::create
  //
  // A driver over `store` (not null) with the [schedule] settings (only
  // `catch_up_max_fires_per_schedule` is read), recording metrics, telemetry and extension events
  // through the handles given, and reading and waiting for every time on `clock` (not null): no
  // task, no runtime attached, not shut down. Starts nothing; cannot fail.
  [[nodiscard]] static ScheduleDriverHandle create(
      config::ScheduleConfig config, std::shared_ptr<ScheduleStore> store,
      std::optional<observability::MetricsHandle> metrics, std::optional<observability::TelemetryBus> telemetry,
      std::optional<router::Router> router,
      std::shared_ptr<const agent_async::Clock> clock = agent_async::system_clock());
};

}  // namespace agent_runtime::schedule
