// The driver's start in a started runtime on a manual clock: the fires missed while the runtime
// was down, from stamps seeded in the store, under each policy and limit; schedules that are not
// caught up; the sweep stopped by shutdown; and a schedule added while the sweep runs. A store
// that can hold its first snapshot or its first stamp lets the test act at those points.

#include "agent_runtime/schedule/schedule_driver.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/one_shot.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_runtime/schedule/in_memory_schedule_store.hpp"
#include "agent_runtime/schedule/schedule_json.hpp"
#include "schedule/schedule_runtime.hpp"
#include "support/instants.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::schedule {
namespace {

using namespace std::chrono_literals;
using agent_proto::Json;
using agent_proto::time::Timestamp;
using test_support::at;
using test_support::expect_exact;
using test_support::holds;
using test_support::ScheduleRuntime;
using test_support::schedule_listener;
using test_support::schedule_spec;
using test_support::ScriptedStandIn;

const std::string kTenant(test_support::kScheduleTenant);

// An in-memory store that can hold its next snapshot, or its next stamp, until the test releases
// it; it counts its snapshots and stamps so that the test can wait for them.
class GatedStore final : public ScheduleStore {
 public:
  explicit GatedStore(Timestamp now)
      : inner_(std::make_shared<InMemoryScheduleStore>(std::make_shared<agent_async::ManualClock>(now))) {}

  // Holds the next snapshot asked for, or the next stamp, until released.
  void hold_next_snapshot() { arm(snapshot_gate_, held_snapshot_, snapshots_); }
  void release_snapshot() { snapshot_gate_->fire(); }
  void hold_next_stamp() { arm(stamp_gate_, held_stamp_, stamps_); }
  void release_stamp() { stamp_gate_->fire(); }

  // Waits until `count` snapshots, or stamps, have been asked for; false when that did not
  // happen in time.
  bool wait_for_snapshots(int count) { return wait_for(snapshots_, count); }
  bool wait_for_stamps(int count) { return wait_for(stamps_, count); }
  int snapshots() {
    std::lock_guard lock(mutex_);
    return snapshots_;
  }

  agent_async::Task<std::optional<ScheduleEntry>> create(std::string tenant_id, std::string name, ScheduleSource source,
                                                         ScheduleSpec spec, std::optional<std::string> owner,
                                                         std::optional<std::string> key_id) override {
    return inner_->create(std::move(tenant_id), std::move(name), source, std::move(spec), std::move(owner),
                          std::move(key_id));
  }
  agent_async::Task<std::optional<ScheduleEntry>> get(std::string tenant_id, std::string name) override {
    return inner_->get(std::move(tenant_id), std::move(name));
  }
  agent_async::Task<std::vector<ScheduleEntry>> list(std::optional<std::string> tenant_id) override {
    if (count(snapshots_) == held_snapshot_) co_await snapshot_gate_->wait();
    co_return co_await inner_->list(std::move(tenant_id));
  }
  agent_async::Task<bool> remove(std::string tenant_id, std::string name) override {
    return inner_->remove(std::move(tenant_id), std::move(name));
  }
  agent_async::Task<void> touch_last_fired(std::string tenant_id, std::string name, Timestamp instant) override {
    if (count(stamps_) == held_stamp_) co_await stamp_gate_->wait();
    co_await inner_->touch_last_fired(std::move(tenant_id), std::move(name), instant);
  }

 private:
  void arm(std::shared_ptr<agent_async::OneShot<>>& gate, int& held, int counter) {
    std::lock_guard lock(mutex_);
    gate = std::make_shared<agent_async::OneShot<>>();
    held = counter + 1;
  }
  int count(int& counter) {
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      call = ++counter;
    }
    changed_.notify_all();
    return call;
  }
  bool wait_for(const int& counter, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return counter >= count; });
  }

  std::shared_ptr<InMemoryScheduleStore> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<agent_async::OneShot<>> snapshot_gate_;
  std::shared_ptr<agent_async::OneShot<>> stamp_gate_;
  // The number of the call that is held; 0 while none is.
  int held_snapshot_ = 0;
  int held_stamp_ = 0;
  int snapshots_ = 0;
  int stamps_ = 0;
};

ScheduleSpec spec_with_policy(std::string cron_expr, MissedFirePolicy policy, std::string target = "hold") {
  ScheduleSpec spec = schedule_spec(std::move(cron_expr), std::move(target));
  spec.missed_fire_policy = policy;
  return spec;
}


// The "schedule" events recorded on telemetry so far, as (type, payload).
std::vector<std::pair<std::string, Json>> schedule_events(const ScheduleRuntime& runtime) {
  std::vector<std::pair<std::string, Json>> events;
  for (const auto& recorded : runtime.telemetry().recent()) {
    if (recorded.event.category == agent_proto::EventCategory::schedule) {
      events.emplace_back(recorded.event.event_type, recorded.event.data);
    }
  }
  return events;
}

std::vector<std::string> types_of(const std::vector<std::pair<std::string, Json>>& events) {
  std::vector<std::string> types;
  for (const auto& [type, payload] : events) types.push_back(type);
  return types;
}

// Fired hourly at :00, last at 09:00, and down from 09:30 until the sweep's time: 10:00, 11:00 and
// 12:00 are missed (12:00 also when the sweep runs at exactly 12:00). run_all starts three runs at
// once, even with max_inflight 1 and without "schedule_skipped"; run_one starts one for 12:00
// listing all three; skip starts none, counts three dropped fires and stamps 12:00.
TEST(CatchUpSweepTest, HourlyScheduleUnderEachPolicy) {
  struct Case {
    std::string name;
    MissedFirePolicy policy;
    std::string sweep_at;
    std::vector<std::string> scheduled_for;  // of the runs, sorted
    Json missed;                             // in each run's input
    std::uint64_t skipped;
    std::string stamp;
  };
  const Json none = Json::array();
  const Json all_three =
      Json::array({"2025-03-01T10:00:00+00:00", "2025-03-01T11:00:00+00:00", "2025-03-01T12:00:00+00:00"});
  const std::vector<Case> cases = {
      {"RunAll",
       MissedFirePolicy::run_all,
       "2025-03-01T12:15:00Z",
       {"2025-03-01T10:00:00+00:00", "2025-03-01T11:00:00+00:00", "2025-03-01T12:00:00+00:00"},
       none,
       0,
       "2025-03-01T12:15:00Z"},
      {"RunOne", MissedFirePolicy::run_one, "2025-03-01T12:15:00Z", {"2025-03-01T12:00:00+00:00"}, all_three, 0,
       "2025-03-01T12:15:00Z"},
      {"Skip", MissedFirePolicy::skip, "2025-03-01T12:15:00Z", {}, none, 3, "2025-03-01T12:00:00Z"},
      {"SkipAtTheLastInstant", MissedFirePolicy::skip, "2025-03-01T12:00:00Z", {}, none, 3, "2025-03-01T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<GatedStore>(at(c.sweep_at));
    ScheduleRuntime runtime(at(c.sweep_at), {}, store);
    runtime.store_schedule(kTenant, "hourly", spec_with_policy("0 * * * *", c.policy), at("2025-03-01T09:00:00Z"));
    // The sweep waits until the extension that serves the runs has registered.
    store->hold_next_snapshot();
    auto telemetry = runtime.telemetry().subscribe();
    ASSERT_TRUE(runtime.start());
    ScriptedStandIn extension(runtime.socket_path(), "ext", schedule_listener({"hold"}),
                              test_support::by_worker({{"hold", holds(Json::object())}}));
    store->release_snapshot();

    const std::string policy(agent_proto::encoding::text_of(c.policy));
    const auto completed = runtime.telemetry_events(telemetry, "schedule_catch_up_completed", 1);
    ASSERT_EQ(completed.size(), 1U);
    expect_exact(completed[0].data, Json{{"schedule", "hourly"}, {"tenant_id", kTenant}, {"policy", policy}});
    ASSERT_TRUE(extension.wait_for_requests(c.scheduled_for.size()));
    std::vector<std::string> scheduled;
    for (const auto& request : extension.requests()) {
      const Json& fire = request.params.at("input").at("scheduled_fire");
      scheduled.push_back(fire.at("scheduled_for"));
      expect_exact(fire.at("missed_fires_in_catch_up"), c.missed);
      EXPECT_EQ(fire.at("fired_at"), instant_text(at(c.sweep_at)));
    }
    std::sort(scheduled.begin(), scheduled.end());
    EXPECT_EQ(scheduled, c.scheduled_for);

    const auto events = schedule_events(runtime);
    ASSERT_FALSE(events.empty());
    expect_exact(events.front().second,
                 Json{{"schedule", "hourly"}, {"tenant_id", kTenant}, {"missed_count", 3}, {"policy", policy}});
    EXPECT_EQ(events.front().first, "schedule_catch_up_started");
    for (const auto& [type, payload] : events) {
      EXPECT_NE(type, "schedule_skipped");
      if (type == "schedule_fired") {
        EXPECT_EQ(payload.value("manual", true), false);
      }
    }
    EXPECT_EQ(runtime.metrics().inner().schedules_skipped->with_label_values({"hourly", "missed_fire_skip"}).value(),
              c.skipped);
    EXPECT_EQ(runtime.stored(kTenant, "hourly")->last_fired_at, std::optional(at(c.stamp)));

    extension.release_held();
    ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", c.scheduled_for.size()));
    // After the sweep the schedule's own task waits for 13:00.
    ASSERT_TRUE(runtime.sleeping(1));
  }
}

// Collecting stops at `catch_up_max_fires_per_schedule`: a per-minute schedule down for a day
// collects 1000 instants ("schedule_catch_up_truncated" with cap 1000 comes before
// "schedule_catch_up_started" with missed_count 1000), and a limit of 0 still collects one.
TEST(CatchUpSweepTest, CollectingStopsAtTheLimit) {
  struct Case {
    std::string name;
    std::uint32_t cap;
    std::uint64_t collected;
    std::string stamp;
  };
  const std::vector<Case> cases = {
      {"DefaultLimit", 1000, 1000, "2025-03-01T04:40:00Z"},  // 1000 minutes after 12:00 the day before
      {"LimitZero", 0, 1, "2025-02-28T12:01:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRuntime runtime(at("2025-03-01T12:00:30Z"), [&](config::RuntimeConfig& config) {
      config.schedule.catch_up_max_fires_per_schedule = c.cap;
    });
    runtime.store_schedule(kTenant, "minutely", spec_with_policy("* * * * *", MissedFirePolicy::skip),
                           at("2025-02-28T12:00:00Z"));
    auto telemetry = runtime.telemetry().subscribe();
    ASSERT_TRUE(runtime.start());
    ASSERT_EQ(runtime.telemetry_events(telemetry, "schedule_catch_up_completed", 1).size(), 1U);

    const auto events = schedule_events(runtime);
    EXPECT_EQ(types_of(events), (std::vector<std::string>{"schedule_catch_up_truncated", "schedule_catch_up_started",
                                                          "schedule_catch_up_completed"}));
    expect_exact(events.at(0).second, Json{{"schedule", "minutely"}, {"tenant_id", kTenant}, {"cap", c.cap}});
    EXPECT_EQ(events.at(1).second.value("missed_count", std::uint64_t{0}), c.collected);
    EXPECT_EQ(runtime.metrics().inner().schedules_skipped->with_label_values({"minutely", "missed_fire_skip"}).value(),
              c.collected);
    EXPECT_EQ(runtime.stored(kTenant, "minutely")->last_fired_at, std::optional(at(c.stamp)));
  }
}

// A schedule that never fired is not caught up whatever its policy, and neither is one whose
// cron text does not parse or whose zone is unknown; each still gets its task (which ends at
// once for the invalid ones).
TEST(CatchUpSweepTest, NeverFiredAndInvalidSchedulesAreNotCaughtUp) {
  ScheduleRuntime runtime(at("2025-03-01T12:15:00Z"));
  for (const auto policy : {MissedFirePolicy::skip, MissedFirePolicy::run_one, MissedFirePolicy::run_all}) {
    runtime.store_schedule(kTenant, "never-" + std::string(agent_proto::encoding::text_of(policy)),
                           spec_with_policy("0 * * * *", policy));
  }
  runtime.store_schedule(kTenant, "bad-cron", spec_with_policy("0 * *", MissedFirePolicy::run_all),
                         at("2025-03-01T09:00:00Z"));
  ScheduleSpec bad_zone = spec_with_policy("0 * * * *", MissedFirePolicy::run_all);
  bad_zone.tz = "Mars/Olympus";
  runtime.store_schedule(kTenant, "bad-zone", bad_zone, at("2025-03-01T09:00:00Z"));
  ASSERT_TRUE(runtime.start());
  ASSERT_TRUE(runtime.sleeping(3));
  EXPECT_TRUE(schedule_events(runtime).empty());
  EXPECT_EQ(runtime.metrics().inner().schedules_fired->series_count(), 0U);
  EXPECT_EQ(runtime.stored(kTenant, "bad-cron")->last_fired_at, std::optional(at("2025-03-01T09:00:00Z")));
}

// A shutdown while the sweep is firing stops it: the fire under way completes, the schedule's
// remaining instants and the schedules not yet handled are neither fired nor stamped, and no
// task starts.
TEST(CatchUpSweepTest, ShutdownStopsTheSweep) {
  const Timestamp now = at("2025-03-01T12:15:00Z");
  auto store = std::make_shared<GatedStore>(now);
  ScheduleRuntime runtime(now, {}, store);
  runtime.store_schedule(kTenant, "a-first", spec_with_policy("0 * * * *", MissedFirePolicy::run_all),
                         at("2025-03-01T09:00:00Z"));
  runtime.store_schedule(kTenant, "b-second", spec_with_policy("0 * * * *", MissedFirePolicy::skip),
                         at("2025-03-01T10:00:00Z"));
  store->hold_next_stamp();
  const int snapshots = store->snapshots();
  ASSERT_TRUE(runtime.start());
  ASSERT_TRUE(store->wait_for_stamps(3));
  runtime.driver().shutdown();
  store->release_stamp();
  // The start reads the store a second time once the sweep has returned.
  ASSERT_TRUE(store->wait_for_snapshots(snapshots + 2));

  const auto events = schedule_events(runtime);
  const std::vector<std::string> types = types_of(events);
  EXPECT_EQ(std::count(types.begin(), types.end(), "schedule_fired"), 1);
  for (const auto& [type, payload] : events) EXPECT_EQ(payload.value("schedule", ""), "a-first") << type;
  EXPECT_EQ(runtime.stored(kTenant, "a-first")->last_fired_at, std::optional(now));
  EXPECT_EQ(runtime.stored(kTenant, "b-second")->last_fired_at, std::optional(at("2025-03-01T10:00:00Z")));
  EXPECT_TRUE(runtime.sleeping(0));
}

// A schedule that gets its task while the sweep runs (as an extension's declared schedule does)
// is in the second snapshot too, and still runs in one task: it fires once per instant.
TEST(CatchUpSweepTest, ScheduleAddedDuringTheSweepRunsInOneTask) {
  const Timestamp now = at("2025-03-01T12:15:00Z");
  auto store = std::make_shared<GatedStore>(now);
  ScheduleRuntime runtime(now, {}, store);
  runtime.store_schedule(kTenant, "stored", schedule_spec("0 * * * *", "collect"));
  store->hold_next_snapshot();
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension(runtime.socket_path(), "ext", schedule_listener({"collect"}),
                            [](const agent_proto::RequestMsg&) { return test_support::ScriptedReply::result(Json{}); });
  ASSERT_TRUE(store->wait_for_snapshots(1));
  const ScheduleEntry added = runtime.store_schedule(kTenant, "declared", schedule_spec("30 * * * *", "collect"));
  ASSERT_TRUE(runtime.run_void(runtime.driver().add(added)));
  store->release_snapshot();
  ASSERT_TRUE(store->wait_for_snapshots(2));
  ASSERT_TRUE(runtime.sleeping(2));

  runtime.clock().set_wall(at("2025-03-01T12:30:00Z"));
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
  ASSERT_TRUE(runtime.sleeping(2));
  const auto fired = extension.events_of("schedule_fired");
  ASSERT_EQ(fired.size(), 1U);
  EXPECT_EQ(fired[0].data.value("schedule", ""), "declared");
}

}  // namespace
}  // namespace agent_runtime::schedule
