// The task of one schedule: sleep until the next fire instant, read the schedule again, fire it
// or drop the instant, and again, until it is stopped.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_runtime/schedule/cron_schedule.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "agent_runtime/schedule/schedule_json.hpp"
#include "agent_runtime/schedule/time_zone.hpp"
#include "schedule/driver_state.hpp"
#include "schedule/schedule_records.hpp"

namespace agent_runtime::schedule {

namespace {

using agent_proto::time::Timestamp;

// The longest single wait: a wall clock that is set while a task sleeps is followed this soon.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(1);

// `clock`'s wait for `instant`, holding the clock while it lasts.
agent_async::Task<bool> wall_reached(std::shared_ptr<const agent_async::Clock> clock, Timestamp instant) {
  co_return co_await clock->wait_until(instant);
}

// Sleeps until the wall time of `clock` has reached `next`, in waits of at most kLongestWait,
// each checked against the clock when it ends: true then; false when either listener fires first
// or the sleep is cancelled.
agent_async::Task<bool> sleep_until(std::shared_ptr<const agent_async::Clock> clock, Timestamp next,
                                    agent_async::Notify::Listener& wake, agent_async::Notify::Listener& shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (true) {
    const Timestamp now = clock->wall_now();
    if (now >= next) co_return true;
    const Timestamp until = next - now > kLongestWait ? now + kLongestWait : next;
    const auto woken = co_await (wall_reached(clock, until) || wake.wait() || shutdown.wait());
    if (woken.index() != 0 || !std::get<0>(woken)) co_return false;
  }
}

}  // namespace

agent_async::Task<void> ScheduleDriverHandle::run_schedule_loop(ScheduleDriverHandle driver,
                                                                std::shared_ptr<ScheduleTaskHandle> handle,
                                                                ScheduleEntry entry) {
  const DriverState& state = *driver.state_;
  auto cron = CronSchedule::parse(entry.spec.cron_expr);
  if (!cron) {
    agent_log::error(kScheduleDriverLogTarget, "cron expression failed to parse at driver start; schedule disabled",
                     {{"schedule", entry.name}, {"tenant", entry.tenant_id}, {"error", cron.error()}});
    co_return;
  }
  const std::optional<TimeZone> zone = TimeZone::find(entry.spec.tz);
  if (!zone) {
    agent_log::error(kScheduleDriverLogTarget, "schedule timezone is not in IANA database; schedule disabled",
                     {{"schedule", entry.name}, {"tz", entry.spec.tz}});
    co_return;
  }
  std::optional<Timestamp> last = entry.last_fired_at;
  bool missing_reported = false;
  while (true) {
    // Listening before the flags are read: a stop that comes after the read wakes the sleep.
    auto wake = handle->wake.listen();
    auto shutdown = state.shutdown_signal.listen();
    if (handle->stopped() || state.shutting_down()) co_return;
    const Timestamp now = state.clock->wall_now();
    // From the later of now and the instant handled last: a wake-up a little before its instant
    // never fires that instant twice, and a `last_fired_at` ahead of the clock is waited for.
    const Timestamp after = last ? std::max(now, *last) : now;
    auto next = cron->next_after(after, *zone, entry.created_at);
    if (!next) {
      agent_log::error(kScheduleDriverLogTarget, "cron next-fire computation failed; schedule disabled",
                       {{"schedule", entry.name}, {"tenant", entry.tenant_id}, {"error", next.error()}});
      co_return;
    }
    const bool reached = co_await sleep_until(state.clock, *next, wake, shutdown);
    if (!reached) co_return;
    last = *next;

    auto stored = co_await state.store->get(entry.tenant_id, entry.name);
    // A stop that came during the read is honoured before anything fires.
    if (handle->stopped() || state.shutting_down()) co_return;
    if (!stored) {
      // Deleted without `remove`, or the store failed: only `remove` and shutdown end a task, so
      // one failed read does not stop the schedule until the next start.
      if (!missing_reported) {
        agent_log::warn(kScheduleDriverLogTarget, "schedule not found at its fire instant; instant skipped",
                        {{"schedule", entry.name}, {"tenant", entry.tenant_id}, {"scheduled_for", instant_text(*next)}});
      }
      missing_reported = true;
      continue;
    }
    missing_reported = false;
    const Timestamp fired_at = state.clock->wall_now();
    if (handle->in_flight.load() >= stored->spec.max_inflight) {
      constexpr std::string_view kReason = "max_inflight_exceeded";
      if (state.metrics) state.metrics->record_schedule_skipped(stored->name, kReason);
      ScheduleSkippedPayload skipped{stored->name, stored->tenant_id, ReplyInstant{*next}, std::string(kReason)};
      driver.emit("schedule_skipped", stored->tenant_id, agent_proto::encoding::to_json(skipped));
      continue;
    }
    std::vector<Timestamp> no_missed_fires;
    const FireResult fired =
        co_await driver.dispatch_fire(std::move(*stored), handle, fired_at, *next, std::move(no_missed_fires), false);
    static_cast<void>(fired);
  }
}

}  // namespace agent_runtime::schedule
