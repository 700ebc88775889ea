// The driver's start: the fires missed while the runtime was down, handled as each schedule's
// policy says, then one task per stored schedule.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/schedule/cron_schedule.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "agent_runtime/schedule/time_zone.hpp"
#include "schedule/driver_state.hpp"
#include "schedule/schedule_records.hpp"

namespace agent_runtime::schedule {

using agent_proto::time::Timestamp;

// Named, not anonymous: the frame of `catch_up`, which has external linkage, holds MissedFires.
namespace catch_up_detail {

// The missed instants of one schedule, and whether collecting stopped at the limit.
struct MissedFires {
  std::vector<Timestamp> instants;
  bool truncated = false;
};

// The instants after `last_fired` and not later than `now`, oldest first: at most `cap`, but the
// first one whatever the limit. Collecting stops at the first instant that cannot be computed.
MissedFires collect_missed(const CronSchedule& cron, const TimeZone& zone, Timestamp anchor, Timestamp last_fired,
                           Timestamp now, std::uint32_t cap) {
  MissedFires missed;
  Timestamp cursor = last_fired;
  while (true) {
    auto next = cron.next_after(cursor, zone, anchor);
    if (!next || *next > now) break;
    missed.instants.push_back(*next);
    cursor = *next;
    // Checked after the addition, so a limit of 0 still collects one instant.
    if (missed.instants.size() >= cap) {
      missed.truncated = true;
      break;
    }
  }
  return missed;
}

}  // namespace catch_up_detail

agent_async::Task<void> ScheduleDriverHandle::start() const {
  co_await run_catch_up_sweep();
  // A second read, which sees the stamps the sweep wrote.
  std::vector<ScheduleEntry> entries = co_await state_->store->snapshot();
  for (ScheduleEntry& entry : entries) {
    if (state_->shutting_down()) co_return;
    co_await spawn_task(std::move(entry), false);
  }
}

agent_async::Task<void> ScheduleDriverHandle::run_catch_up_sweep() const {
  std::vector<ScheduleEntry> entries = co_await state_->store->snapshot();
  // One end of the window for every schedule.
  const Timestamp now = state_->clock->wall_now();
  for (ScheduleEntry& entry : entries) {
    if (state_->shutting_down()) co_return;
    co_await catch_up(std::move(entry), now);
  }
}

agent_async::Task<void> ScheduleDriverHandle::catch_up(ScheduleEntry entry, Timestamp now) const {
  const DriverState& state = *state_;
  // A schedule that never fired has nothing to make up for; an invalid one is left to its task,
  // which reports it.
  if (!entry.last_fired_at) co_return;
  auto cron = CronSchedule::parse(entry.spec.cron_expr);
  if (!cron) co_return;
  const std::optional<TimeZone> zone = TimeZone::find(entry.spec.tz);
  if (!zone) co_return;

  const std::uint32_t cap = state.config.catch_up_max_fires_per_schedule;
  catch_up_detail::MissedFires missed = catch_up_detail::collect_missed(*cron, *zone, entry.created_at, *entry.last_fired_at, now, cap);
  if (missed.truncated) {
    emit("schedule_catch_up_truncated", entry.tenant_id,
         agent_proto::encoding::to_json(CatchUpTruncatedPayload{entry.name, entry.tenant_id, cap}));
  }
  if (missed.instants.empty()) co_return;
  const MissedFirePolicy policy = entry.spec.missed_fire_policy;
  emit("schedule_catch_up_started", entry.tenant_id, agent_proto::encoding::to_json(CatchUpStartedPayload{
                                        entry.name, entry.tenant_id, missed.instants.size(), policy}));

  // The catch-up fires count on a record of their own, outside the task table: they are never
  // dropped for the schedule's limit and do not count against its regular fires.
  auto handle = std::make_shared<ScheduleTaskHandle>();
  switch (policy) {
    case MissedFirePolicy::skip: {
      if (state.metrics) {
        for (std::size_t i = 0; i < missed.instants.size(); ++i) {
          state.metrics->record_schedule_skipped(entry.name, "missed_fire_skip");
        }
      }
      if (state.shutting_down()) co_return;
      co_await state.store->touch_last_fired(entry.tenant_id, entry.name, missed.instants.back());
      break;
    }
    case MissedFirePolicy::run_one: {
      if (state.shutting_down()) co_return;
      const Timestamp scheduled_for = missed.instants.back();
      const FireResult fired =
          co_await dispatch_fire(entry, handle, state.clock->wall_now(), scheduled_for, missed.instants, false);
      static_cast<void>(fired);
      break;
    }
    case MissedFirePolicy::run_all: {
      for (const Timestamp instant : missed.instants) {
        if (state.shutting_down()) co_return;
        std::vector<Timestamp> no_missed_fires;
        const FireResult fired =
            co_await dispatch_fire(entry, handle, state.clock->wall_now(), instant, std::move(no_missed_fires), false);
        static_cast<void>(fired);
      }
      break;
    }
  }
  emit("schedule_catch_up_completed", entry.tenant_id,
       agent_proto::encoding::to_json(CatchUpCompletedPayload{entry.name, entry.tenant_id, policy}));
}

}  // namespace agent_runtime::schedule
