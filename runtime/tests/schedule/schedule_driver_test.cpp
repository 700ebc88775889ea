// The schedule driver in a started runtime on a manual clock, with a stand-in extension that
// serves the workers and subscribes to the "schedule" events: when schedules fire and what a fire
// carries (run input, events, metrics, stamp, run id and organisation), the in-flight limit,
// manual fires, stopping a task and the whole driver, invalid schedules, failing store reads,
// and a driver without a runtime.

#include "agent_runtime/schedule/schedule_driver.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/log_completion.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_runtime/schedule/in_memory_schedule_store.hpp"
#include "agent_runtime/schedule/schedule_json.hpp"
#include "schedule/schedule_runtime.hpp"
#include "support/instants.hpp"
#include "support/log_capture.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_fixture.hpp"

namespace agent_runtime::schedule {
namespace {

using namespace std::chrono_literals;
using agent_proto::Json;
using agent_proto::time::Timestamp;
using agent_proto::test_support::LogCapture;
using test_support::at;
using test_support::holds;
using test_support::expect_exact;
using test_support::kScheduleTenant;
using test_support::ScheduleRuntime;
using test_support::schedule_listener;
using test_support::schedule_spec;
using test_support::ScriptedReply;
using test_support::ScriptedStandIn;


// A stand-in that answers every worker with {"ok": true}.
ScriptedStandIn answering(const ScheduleRuntime& runtime, const std::vector<std::string>& workers) {
  return ScriptedStandIn(runtime.socket_path(), "ext", schedule_listener(workers),
                         [](const agent_proto::RequestMsg&) { return ScriptedReply::result(Json{{"ok", true}}); });
}

std::uint64_t fired_count(const ScheduleRuntime& runtime, std::string_view name) {
  return runtime.metrics().inner().schedules_fired->with_label_values({name}).value();
}
std::int64_t in_flight(const ScheduleRuntime& runtime, std::string_view name) {
  return runtime.metrics().inner().schedules_in_flight->with_label_values({name}).value();
}
std::uint64_t skipped_count(const ScheduleRuntime& runtime, std::string_view name, std::string_view reason) {
  return runtime.metrics().inner().schedules_skipped->with_label_values({name, reason}).value();
}

// The "scheduled_fire" part of a run's input.
Json scheduled_fire(std::string_view name, std::string_view fired_at, std::string_view scheduled_for,
                    Json missed = Json::array()) {
  return Json{{"name", name},
              {"tenant_id", kScheduleTenant},
              {"fired_at", fired_at},
              {"scheduled_for", scheduled_for},
              {"missed_fires_in_catch_up", std::move(missed)},
              {"source", "dynamic"}};
}


// Both forms of expression, over a target and over a worker list, fire at the instants the clock
// reaches, not before; each fire runs with exactly the schedule's input envelope, announces
// itself with the exact payloads to the extension and to telemetry under the run's own id,
// stamps the store and moves the fired, in-flight and lag metrics (2.5 s late is 2.5, 300 µs
// late is 0).
TEST(ScheduleDriverTest, FiresEachFormAtTheInstantsTheClockReaches) {
  struct Case {
    std::string name;
    std::string cron_expr;
    std::optional<std::string> target;
    std::vector<std::string> workers;
    std::string second_instant;
  };
  const std::vector<Case> cases = {
      // The calendar walk keeps the fraction of the instant it starts from (the late fire's).
      {"SixFieldsOverATarget", "30 0 9 * * *", "collect", {}, "2025-03-02T09:00:30.500Z"},
      {"EveryOverAWorkerList", "@every 90s", std::nullopt, {"gather"}, "2025-03-01T09:02:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRuntime runtime(at("2025-03-01T08:59:00Z"));
    const Json input = Json{{"region", "eu"}, {"n", 3}};
    runtime.store_schedule(std::string(kScheduleTenant), "nightly", schedule_spec(c.cron_expr, c.target, c.workers, input));
    ASSERT_TRUE(runtime.start());
    auto telemetry = runtime.telemetry().subscribe();
    ScriptedStandIn extension = answering(runtime, {"collect", "gather"});
    ASSERT_TRUE(runtime.sleeping(1));

    runtime.clock().set_wall(at("2025-03-01T09:00:29.999Z"));
    ASSERT_TRUE(runtime.sleeping(1));
    EXPECT_TRUE(extension.requests().empty());
    EXPECT_FALSE(runtime.stored(std::string(kScheduleTenant), "nightly")->last_fired_at.has_value());

    runtime.clock().advance(2501ms);
    ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
    ASSERT_EQ(extension.requests().size(), 1U);
    const agent_proto::RequestMsg request = extension.requests().front();
    EXPECT_EQ(request.method, "worker.dispatch");
    EXPECT_EQ(request.params.value("worker_name", ""), c.target.value_or("gather"));
    expect_exact(request.params.at("input"),
                 Json{{"scheduled_fire", scheduled_fire("nightly", "2025-03-01T09:00:32.500+00:00",
                                                        "2025-03-01T09:00:30+00:00")},
                      {"input", input}});
    const std::string run_id = request.params.value("dag_id", "");
    EXPECT_EQ(run_id.rfind("dag-sched-", 0), 0U) << run_id;
    EXPECT_EQ(run_id.size(), 42U);

    const Json fired = Json{{"schedule", "nightly"},
                            {"tenant_id", kScheduleTenant},
                            {"fired_at", "2025-03-01T09:00:32.500+00:00"},
                            {"scheduled_for", "2025-03-01T09:00:30+00:00"},
                            {"manual", false}};
    const Json dispatched = Json{{"schedule", "nightly"},
                                 {"tenant_id", kScheduleTenant},
                                 {"dag_id", run_id},
                                 {"outcome", "completed"},
                                 {"manual", false}};
    const auto fired_events = extension.events_of("schedule_fired");
    ASSERT_EQ(fired_events.size(), 1U);
    EXPECT_EQ(fired_events[0].category, agent_proto::EventCategory::schedule);
    expect_exact(fired_events[0].data, fired);
    expect_exact(extension.events_of("schedule_dispatched").at(0).data, dispatched);
    expect_exact(runtime.telemetry_events(telemetry, "schedule_fired", 1).at(0).data, fired);
    expect_exact(runtime.telemetry_events(telemetry, "schedule_dispatched", 1).at(0).data, dispatched);

    EXPECT_EQ(runtime.stored(std::string(kScheduleTenant), "nightly")->last_fired_at,
              std::optional(at("2025-03-01T09:00:32.500Z")));
    EXPECT_EQ(fired_count(runtime, "nightly"), 1U);
    EXPECT_EQ(in_flight(runtime, "nightly"), 0);
    const auto& lag = runtime.metrics().inner().schedules_fire_lag->with_label_values({"nightly"});
    EXPECT_EQ(lag.count(), 1U);
    EXPECT_DOUBLE_EQ(lag.sum(), 2.5);

    // The next instant is counted from the one handled, not from the late fire.
    ASSERT_TRUE(runtime.sleeping(1));
    runtime.clock().set_wall(at(c.second_instant) + 300us);
    ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 2));
    const auto second = extension.requests().at(1);
    EXPECT_EQ(second.params.at("input").at("scheduled_fire").at("scheduled_for"),
              instant_text(at(c.second_instant)));
    EXPECT_EQ(fired_count(runtime, "nightly"), 2U);
    EXPECT_EQ(lag.count(), 2U);
    EXPECT_DOUBLE_EQ(lag.sum(), 2.5);
  }
}

// A manual fire answers its fire id at once, and that id is the id its run carries and the
// "dag_id" of its events; "scheduled_for" equals "fired_at". It fires also a schedule whose
// task has ended (its cron text does not parse). An unknown schedule is refused.
TEST(ScheduleDriverTest, ManualFireRunsUnderItsFireId) {
  ScheduleRuntime runtime(at("2025-03-01T08:59:00Z"));
  runtime.store_schedule(std::string(kScheduleTenant), "broken", schedule_spec("not a cron", "collect"));
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension = answering(runtime, {"collect"});
  runtime.clock().set_wall(at("2025-03-01T09:15:00.25Z"));

  auto fired = runtime.run(runtime.driver().trigger_now(std::string(kScheduleTenant), "broken"));
  ASSERT_TRUE(fired && fired->has_value());
  const std::string fire_id = **fired;
  EXPECT_EQ(fire_id.rfind("dag-sched-", 0), 0U);
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
  EXPECT_EQ(extension.requests().at(0).params.value("dag_id", ""), fire_id);
  const Json dispatched = extension.events_of("schedule_dispatched").at(0).data;
  EXPECT_EQ(dispatched.value("dag_id", ""), fire_id);
  EXPECT_EQ(dispatched.value("manual", false), true);
  const Json fired_payload = extension.events_of("schedule_fired").at(0).data;
  EXPECT_EQ(fired_payload.at("fired_at"), "2025-03-01T09:15:00.250+00:00");
  EXPECT_EQ(fired_payload.at("scheduled_for"), "2025-03-01T09:15:00.250+00:00");
  EXPECT_EQ(fired_payload.value("manual", false), true);

  auto unknown = runtime.run(runtime.driver().trigger_now("acme", "nightly"));
  ASSERT_TRUE(unknown && !unknown->has_value());
  EXPECT_EQ(unknown->error(), "schedule 'nightly' for tenant 'acme' not found");
}

// With `max_inflight` 1 and the run's worker holding its reply, the instants that come meanwhile
// are dropped with "schedule_skipped" and the metric; the first instant after the run ended
// runs again. A manual fire is not limited, and counts against the regular fires.
TEST(ScheduleDriverTest, InFlightLimitDropsFiresWhileARunLasts) {
  ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"));
  runtime.store_schedule(std::string(kScheduleTenant), "slow", schedule_spec("@every 60s", "hold"));
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension(runtime.socket_path(), "ext", schedule_listener({"hold"}),
                            test_support::by_worker({{"hold", holds(Json{{"ok", true}})}}));
  ASSERT_TRUE(runtime.sleeping(1));

  runtime.clock().advance(60s);
  ASSERT_TRUE(extension.wait_for_requests(1));
  EXPECT_EQ(in_flight(runtime, "slow"), 1);
  const std::vector<std::string> dropped = {"2025-03-01T09:02:00+00:00", "2025-03-01T09:03:00+00:00"};
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    ASSERT_TRUE(runtime.sleeping(1));
    runtime.clock().advance(60s);
    ASSERT_TRUE(extension.wait_for_events("schedule_skipped", i + 1));
    expect_exact(extension.events_of("schedule_skipped").back().data, Json{{"schedule", "slow"},
                                                                          {"tenant_id", kScheduleTenant},
                                                                          {"scheduled_for", dropped[i]},
                                                                          {"reason", "max_inflight_exceeded"}});
  }
  EXPECT_EQ(skipped_count(runtime, "slow", "max_inflight_exceeded"), 2U);
  EXPECT_EQ(extension.requests().size(), 1U);

  // Not limited: starts a second run beside the first.
  auto manual = runtime.run(runtime.driver().trigger_now(std::string(kScheduleTenant), "slow"));
  ASSERT_TRUE(manual && manual->has_value());
  ASSERT_TRUE(extension.wait_for_requests(2));
  EXPECT_EQ(in_flight(runtime, "slow"), 2);

  extension.release_held();
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 2));
  EXPECT_EQ(in_flight(runtime, "slow"), 0);
  ASSERT_TRUE(runtime.sleeping(1));
  runtime.clock().advance(60s);
  ASSERT_TRUE(extension.wait_for_requests(3));
  EXPECT_EQ(extension.requests().at(2).params.at("input").at("scheduled_fire").at("scheduled_for"),
            "2025-03-01T09:04:00+00:00");
  EXPECT_EQ(extension.events_of("schedule_skipped").size(), 2U);
  extension.release_held();
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 3));
}

// A run that cannot start (its target is not registered) ends "failed", and the in-flight
// gauge comes back.
TEST(ScheduleDriverTest, FailingRunReportsFailed) {
  ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"));
  runtime.store_schedule(std::string(kScheduleTenant), "orphan", schedule_spec("@every 60s", "nobody"));
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension = answering(runtime, {"collect"});
  ASSERT_TRUE(runtime.sleeping(1));
  runtime.clock().advance(60s);
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
  EXPECT_EQ(extension.events_of("schedule_dispatched").at(0).data.value("outcome", ""), "failed");
  EXPECT_EQ(fired_count(runtime, "orphan"), 1U);
  EXPECT_EQ(in_flight(runtime, "orphan"), 0);
}

// The run of a fire belongs to the schedule's tenant in multi-tenant mode, else to the server's
// default organisation.
TEST(ScheduleDriverTest, RunBelongsToTheTenantInMultiTenantMode) {
  struct Case {
    std::string name;
    bool multi_tenant;
    std::string organisation;
  };
  for (const auto& c : std::vector<Case>{{"MultiTenant", true, "acme"}, {"SingleTenant", false, "single-tenant"}}) {
    SCOPED_TRACE(c.name);
    ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"),
                            [&](config::RuntimeConfig& config) { config.multi_tenant = c.multi_tenant; });
    runtime.store_schedule("acme", "report", schedule_spec("@every 60s", "hold"));
    ASSERT_TRUE(runtime.start());
    auto telemetry = runtime.telemetry().subscribe();
    ScriptedStandIn extension(runtime.socket_path(), "ext", schedule_listener({"hold"}),
                              test_support::by_worker({{"hold", holds(Json::object())}}));
    ASSERT_TRUE(runtime.sleeping(1));
    runtime.clock().advance(60s);
    ASSERT_TRUE(extension.wait_for_requests(1));
    const std::string run_id = extension.requests().at(0).params.value("dag_id", "");
    const auto live = runtime.server().live_dags()->find(run_id);
    ASSERT_TRUE(live.has_value()) << run_id;
    EXPECT_EQ(live->org_id, c.organisation);
    extension.release_held();
    // The end of the run is read from telemetry: in multi-tenant mode the schedule's events reach
    // only the subscribers of its tenant, and the extension belongs to the default organisation.
    ASSERT_EQ(runtime.telemetry_events(telemetry, "schedule_dispatched", 1).size(), 1U);
  }
}

// `remove` ends a sleeping task at once; a second task spawned for a key stops the first, so a
// schedule never runs twice.
TEST(ScheduleDriverTest, RemoveEndsTheTaskAndOneTaskRunsPerKey) {
  ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"));
  const ScheduleEntry kept = runtime.store_schedule(std::string(kScheduleTenant), "kept", schedule_spec("@every 60s", "collect"));
  runtime.store_schedule(std::string(kScheduleTenant), "removed", schedule_spec("@every 60s", "collect"));
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension = answering(runtime, {"collect"});
  ASSERT_TRUE(runtime.sleeping(2));

  runtime.driver().remove(kScheduleTenant, "removed");
  ASSERT_TRUE(runtime.sleeping(1));
  ASSERT_TRUE(runtime.run_void(runtime.driver().spawn_schedule_task(kept)));
  ASSERT_TRUE(runtime.sleeping(1));
  runtime.driver().remove(kScheduleTenant, "never-spawned");

  runtime.clock().advance(60s);
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
  ASSERT_TRUE(runtime.sleeping(1));
  const auto fired = extension.events_of("schedule_fired");
  ASSERT_EQ(fired.size(), 1U);
  EXPECT_EQ(fired[0].data.value("schedule", ""), "kept");
  EXPECT_FALSE(runtime.stored(std::string(kScheduleTenant), "removed")->last_fired_at.has_value());
}

// After the driver's shutdown nothing fires again, and a run in flight still reports its end.
// The runtime's shutdown stops the driver first: its run is cancelled and still reported.
TEST(ScheduleDriverTest, NothingFiresAfterShutdownAndRunsInFlightReport) {
  for (const bool whole_runtime : {false, true}) {
    SCOPED_TRACE(whole_runtime ? "runtime shutdown" : "driver shutdown");
    ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"));
    runtime.store_schedule(std::string(kScheduleTenant), "held", schedule_spec("@every 60s", "hold"));
    runtime.store_schedule(std::string(kScheduleTenant), "other", schedule_spec("@every 90s", "hold"));
    ASSERT_TRUE(runtime.start());
    auto telemetry = runtime.telemetry().subscribe();
    ScriptedStandIn extension(runtime.socket_path(), "ext", schedule_listener({"hold"}),
                              test_support::by_worker({{"hold", holds(Json::object())}}));
    ASSERT_TRUE(runtime.sleeping(2));
    runtime.clock().advance(60s);
    ASSERT_TRUE(extension.wait_for_requests(1));
    ASSERT_TRUE(runtime.sleeping(2));

    if (whole_runtime) {
      runtime.shutdown();
    } else {
      runtime.driver().shutdown();
    }
    EXPECT_TRUE(runtime.sleeping(0));
    runtime.clock().advance(1h);
    if (!whole_runtime) extension.release_held();
    const auto dispatched = runtime.telemetry_events(telemetry, "schedule_dispatched", 1);
    ASSERT_EQ(dispatched.size(), 1U);
    EXPECT_EQ(dispatched[0].data.value("schedule", ""), "held");
    EXPECT_EQ(extension.requests().size(), 1U);
    EXPECT_EQ(fired_count(runtime, "held"), 1U);
    EXPECT_EQ(fired_count(runtime, "other"), 0U);
    EXPECT_EQ(in_flight(runtime, "held"), 0);
  }
}

// A start that fails after the driver has started its tasks shuts the driver down before it
// returns: no schedule task is left sleeping.
TEST(ScheduleDriverTest, FailedStartShutsTheDriverDown) {
  ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"));
  runtime.store_schedule(std::string(kScheduleTenant), "started", schedule_spec("@every 60s", "collect"));
  agent_async::ManualClock* clock = &runtime.clock();
  auto failure = runtime.start_failing(
      [clock](std::shared_ptr<const server::RuntimeServer>)
          -> agent_async::Task<std::expected<void, agent_proto::FrameworkError>> {
        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        while (clock->waiting() == 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_return std::unexpected(
            agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::InternalError, "listener refused"));
      });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message, "listener refused");
  EXPECT_TRUE(runtime.failed_driver().is_shutting_down());
  EXPECT_TRUE(runtime.sleeping(0));
}

// A schedule whose cron text does not parse, or whose zone the database does not hold, logs its
// error once and its task ends; the other schedules fire on.
TEST(ScheduleDriverTest, InvalidSchedulesLogOnceAndTheOthersFire) {
  LogCapture log;
  ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"));
  runtime.store_schedule(std::string(kScheduleTenant), "bad-cron", schedule_spec("61 * * * *", "collect"));
  schedule::ScheduleSpec bad_zone = schedule_spec("0 * * * *", "collect");
  bad_zone.tz = "Europe/Atlantis";
  runtime.store_schedule(std::string(kScheduleTenant), "bad-zone", bad_zone);
  runtime.store_schedule(std::string(kScheduleTenant), "good", schedule_spec("@every 60s", "collect"));
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension = answering(runtime, {"collect"});
  ASSERT_TRUE(runtime.sleeping(1));
  runtime.clock().advance(1h);
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
  EXPECT_EQ(extension.events_of("schedule_fired").at(0).data.value("schedule", ""), "good");

  const std::vector<std::string> expected = {
      "cron expression failed to parse at driver start; schedule disabled schedule=bad-cron tenant=default "
      "error=cron field value out of range '61' (expected 0..=59)",
      "schedule timezone is not in IANA database; schedule disabled schedule=bad-zone tz=Europe/Atlantis",
  };
  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    if (line.level == agent_log::Level::error && line.text.find("schedule disabled") != std::string::npos) {
      EXPECT_EQ(line.target, "agent_runtime::schedule::driver");
      errors.push_back(line.text);
    }
  }
  EXPECT_EQ(errors, expected);
}

// A store that fails a `get` now and then, as a database does: the fires of that instant are
// skipped with one warning until a read succeeds again.
class FlakyStore final : public ScheduleStore {
 public:
  explicit FlakyStore(std::shared_ptr<const agent_async::Clock> clock)
      : inner_(std::make_shared<InMemoryScheduleStore>(std::move(clock))) {}
  std::atomic<int> failing_gets{0};

  agent_async::Task<std::optional<ScheduleEntry>> create(std::string tenant_id, std::string name, ScheduleSource source,
                                                         ScheduleSpec spec, std::optional<std::string> owner,
                                                         std::optional<std::string> key_id) override {
    return inner_->create(std::move(tenant_id), std::move(name), source, std::move(spec), std::move(owner),
                          std::move(key_id));
  }
  agent_async::Task<std::optional<ScheduleEntry>> get(std::string tenant_id, std::string name) override {
    if (failing_gets.load() > 0) {
      --failing_gets;
      return none();
    }
    return inner_->get(std::move(tenant_id), std::move(name));
  }
  agent_async::Task<std::vector<ScheduleEntry>> list(std::optional<std::string> tenant_id) override {
    return inner_->list(std::move(tenant_id));
  }
  agent_async::Task<bool> remove(std::string tenant_id, std::string name) override {
    return inner_->remove(std::move(tenant_id), std::move(name));
  }
  agent_async::Task<void> touch_last_fired(std::string tenant_id, std::string name, Timestamp at) override {
    return inner_->touch_last_fired(std::move(tenant_id), std::move(name), at);
  }

 private:
  static agent_async::Task<std::optional<ScheduleEntry>> none() { co_return std::nullopt; }
  std::shared_ptr<InMemoryScheduleStore> inner_;
};

TEST(ScheduleDriverTest, FailedStoreReadSkipsThatInstantOnly) {
  LogCapture log;
  const Timestamp start = at("2025-03-01T09:00:00Z");
  // Its entries are stamped at `start`, where the runtime's clock stands when they are stored.
  auto store = std::make_shared<FlakyStore>(std::make_shared<agent_async::ManualClock>(start));
  ScheduleRuntime runtime(start, {}, store);
  runtime.store_schedule(std::string(kScheduleTenant), "flaky", schedule_spec("@every 60s", "collect"));
  ASSERT_TRUE(runtime.start());
  ScriptedStandIn extension = answering(runtime, {"collect"});

  // Two failed reads in a row, one success, one more failure.
  store->failing_gets = 2;
  for (int minute = 1; minute <= 2; ++minute) {
    ASSERT_TRUE(runtime.sleeping(1));
    runtime.clock().advance(60s);
  }
  ASSERT_TRUE(runtime.sleeping(1));
  runtime.clock().advance(60s);
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 1));
  ASSERT_TRUE(runtime.sleeping(1));
  store->failing_gets = 1;
  runtime.clock().advance(60s);
  ASSERT_TRUE(runtime.sleeping(1));
  runtime.clock().advance(60s);
  ASSERT_TRUE(extension.wait_for_events("schedule_dispatched", 2));

  std::vector<std::string> fired;
  for (const auto& event : extension.events_of("schedule_fired")) fired.push_back(event.data.at("scheduled_for"));
  EXPECT_EQ(fired, (std::vector<std::string>{"2025-03-01T09:03:00+00:00", "2025-03-01T09:05:00+00:00"}));
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.level == agent_log::Level::warn && line.text.find("schedule not found") != std::string::npos) {
      EXPECT_EQ(line.target, "agent_runtime::schedule::driver");
      warnings.push_back(line.text);
    }
  }
  const std::string prefix =
      "schedule not found at its fire instant; instant skipped schedule=flaky tenant=default scheduled_for=";
  EXPECT_EQ(warnings, (std::vector<std::string>{prefix + "2025-03-01T09:01:00+00:00",
                                                prefix + "2025-03-01T09:04:00+00:00"}));
}

// Without a runtime (never attached, or attached to a server that has gone) every fire answers
// "runtime not attached or dropped" and changes nothing; the task goes on to its next instant.
TEST(ScheduleDriverTest, UnattachedDriverFiresNothing) {
  for (const bool attach_gone_server : {false, true}) {
    SCOPED_TRACE(attach_gone_server ? "server gone" : "never attached");
    const Timestamp start = at("2025-03-01T09:00:00Z");
    auto clock = std::make_shared<agent_async::ManualClock>(start);
    auto store = std::make_shared<InMemoryScheduleStore>(clock);
    auto metrics = observability::MetricsHandle::create();
    auto telemetry = observability::TelemetryBus::new_with_capacities(16, 16);
    ASSERT_TRUE(telemetry.has_value());
    ScheduleDriverHandle driver =
        ScheduleDriver::create(config::ScheduleConfig{}, store, metrics, *telemetry, std::nullopt, clock);
    if (attach_gone_server) {
      test_support::ServerBuilder builder;
      auto gone = std::make_shared<const server::RuntimeServer>(builder.build());
      driver.attach_runtime(gone);
      gone.reset();
    }
    auto created = test_support::run_task(
        store->create(std::string(kScheduleTenant), "lonely", ScheduleSource::dynamic, schedule_spec("@every 60s", "collect"),
                      std::nullopt, std::nullopt));
    ASSERT_TRUE(created && created->has_value());

    auto triggered = test_support::run_task(driver.trigger_now(std::string(kScheduleTenant), "lonely"));
    ASSERT_TRUE(triggered.has_value());
    EXPECT_EQ(*triggered, FireResult(std::unexpected("runtime not attached or dropped")));
    auto handle = std::make_shared<ScheduleTaskHandle>();
    auto dispatched =
        test_support::run_task(driver.dispatch_fire(**created, handle, start, start, {}, false));
    EXPECT_EQ(*dispatched, FireResult(std::unexpected("runtime not attached or dropped")));
    EXPECT_EQ(handle->in_flight.load(), 0U);

    // The task's fire fails the same way, and it sleeps again for the next instant.
    boost::asio::io_context io;
    boost::asio::co_spawn(io, driver.spawn_schedule_task(**created), agent_async::LogCompletion{"schedule spawn"});
    std::jthread runner([&io] { io.run_for(std::chrono::seconds(30)); });
    ASSERT_TRUE(clock->wait_for_waiters(1, std::chrono::seconds(30)));
    clock->advance(60s);
    ASSERT_TRUE(clock->wait_for_waiters(1, std::chrono::seconds(30)));
    driver.shutdown();
    ASSERT_TRUE(clock->wait_for_waiters(0, std::chrono::seconds(30)));

    auto stored = test_support::run_task(store->get(std::string(kScheduleTenant), "lonely"));
    EXPECT_FALSE((*stored)->last_fired_at.has_value());
    EXPECT_EQ(metrics.inner().schedules_fired->series_count(), 0U);
    EXPECT_TRUE(telemetry->recent().empty());
  }
}

// The next fire instant of a stored schedule, and nothing for one that is not stored or whose
// cron text does not parse.
TEST(ScheduleDriverTest, NextFireAtComputesFromTheStoredSchedule) {
  ScheduleRuntime runtime(at("2025-03-01T09:00:00Z"));
  runtime.store_schedule(std::string(kScheduleTenant), "every", schedule_spec("@every 90s", "collect"));
  schedule::ScheduleSpec berlin = schedule_spec("0 9 * * *", "collect");
  berlin.tz = "Europe/Berlin";
  runtime.store_schedule(std::string(kScheduleTenant), "berlin", berlin);
  runtime.store_schedule(std::string(kScheduleTenant), "broken", schedule_spec("not a cron", "collect"));
  struct Case {
    std::string name;
    std::string after;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {"every", "2025-03-01T09:01:31Z", "2025-03-01T09:03:00Z"},
      {"berlin", "2025-03-01T09:00:00Z", "2025-03-02T08:00:00Z"},
      {"broken", "2025-03-01T09:00:00Z", std::nullopt},
      {"absent", "2025-03-01T09:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = runtime.run(runtime.driver().next_fire_at(std::string(kScheduleTenant), c.name, at(c.after)));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, c.next ? std::optional(at(*c.next)) : std::nullopt);
  }
}

}  // namespace
}  // namespace agent_runtime::schedule
