// The schedule driver.
//
// BM_StartFiveThousandSchedules: the driver's start over an in-memory store of 5000 schedules
// that never fired (so the catch-up sweep reads them and has nothing to do), on a manual clock,
// with the driver's tasks on an io_context of one thread. Timed: from the spawn of the start
// until every schedule's task sleeps until its next instant. Counted: "heap_per_schedule", the
// heap in use once they all sleep and the start has ended, beyond what was in use before the
// start, per schedule, as the allocator counts it (mallinfo2: every block, coroutine frames
// included, with its allocator header): the task table's record, the task's strand and frames,
// its copy of the entry and its waits on the clock and the two signals.
//
// BM_DispatchFire: one fire of a stored schedule over a no-op worker, from the call of
// `dispatch_fire` until it returns, that is until the run is handed to its own task (fire id,
// run input, counts, metrics, the "schedule_fired" event to telemetry and to a subscribed
// stand-in extension, the stamp in the in-memory store, the spawn), timed alone on the runtime's
// thread; each fire's run ends (its worker answered by the stand-in) before the next fire. The
// server's task group starts a task inline when its thread is free, as it does for every task,
// so the figure includes the run's own start up to its first wait: the preparation of the
// workflow and the "worker.dispatch" request written to the stand-in.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_async/manual_clock.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/schedule/in_memory_schedule_store.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "support/finish_task.hpp"
#include "support/registration.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/stand_in_workers.hpp"
#include "support/workflow_declarations.hpp"

namespace schedule_driver_bench {
namespace {

using agent_proto::Json;
using agent_proto::time::Timestamp;
using agent_runtime::schedule::ScheduleDriver;
using agent_runtime::schedule::ScheduleDriverHandle;
using agent_runtime::schedule::ScheduleEntry;
using agent_runtime::schedule::ScheduleSource;
using agent_runtime::schedule::ScheduleSpec;
using agent_runtime::schedule::ScheduleTaskHandle;
using agent_runtime::test_support::ScriptedStandIn;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::WorkflowServers;

constexpr int kSchedules = 5000;
// 2025-03-01T09:00:00Z.
const Timestamp kNow{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(9)};

// The bytes the allocator has handed out and not taken back, in every arena.
std::int64_t allocated_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// Stores `count` schedules, one a minute apart in their daily instant, over target "noop".
agent_async::Task<bool> store_schedules(std::shared_ptr<agent_runtime::schedule::ScheduleStore> store, int count) {
  for (int i = 0; i < count; ++i) {
    ScheduleSpec spec;
    spec.cron_expr = std::to_string(i % 60) + " " + std::to_string((i / 60) % 24) + " * * *";
    spec.target = "noop";
    auto created = co_await store->create("tenant-" + std::to_string(i % 10), "schedule-" + std::to_string(i),
                                          ScheduleSource::dynamic, std::move(spec), std::nullopt, std::nullopt);
    if (!created) co_return false;
  }
  co_return true;
}

// The driver's start, holding its handle; `done` is set when it has returned.
agent_async::Task<void> start_driver(ScheduleDriverHandle driver, std::shared_ptr<std::atomic<bool>> done) {
  co_await driver.start();
  done->store(true);
}

void BM_StartFiveThousandSchedules(benchmark::State& state) {
  std::int64_t heap = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto clock = std::make_shared<agent_async::ManualClock>(kNow);
    auto store = std::make_shared<agent_runtime::schedule::InMemoryScheduleStore>(clock);
    if (quelmo_bench::finish(store_schedules(store, kSchedules)) != std::optional<bool>(true)) {
      state.SkipWithError("the schedules were not stored");
      return;
    }
    ScheduleDriverHandle driver =
        ScheduleDriver::create(agent_runtime::config::ScheduleConfig{}, store, std::nullopt, std::nullopt, std::nullopt, clock);
    boost::asio::io_context io(1);
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::int64_t before = allocated_bytes();
    state.ResumeTiming();

    boost::asio::co_spawn(io, start_driver(driver, done), agent_async::LogCompletion{"schedule start"});
    const bool asleep = clock->wait_for_waiters(kSchedules, std::chrono::minutes(2));

    state.PauseTiming();
    while (!done->load()) std::this_thread::yield();
    heap = allocated_bytes() - before;
    driver.shutdown();
    const bool ended = clock->wait_for_waiters(0, std::chrono::minutes(1));
    work.reset();
    runner.join();
    if (!asleep || !ended) state.SkipWithError("the schedule tasks did not all sleep, or not all ended");
    state.ResumeTiming();
  }
  state.counters["heap_per_schedule"] = static_cast<double>(heap) / kSchedules;
}

// Fires `entry` once per benchmark iteration on the runtime's thread, timing the call alone; the
// next fire comes once the run of the last has ended, so that no run is left behind.
agent_async::Task<bool> fire_repeatedly(benchmark::State* state, ScheduleDriverHandle driver, ScheduleEntry entry,
                                        std::shared_ptr<ScheduleTaskHandle> handle) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (auto _ : *state) {
    std::vector<Timestamp> no_missed_fires;
    const auto begun = std::chrono::steady_clock::now();
    auto fired = co_await driver.dispatch_fire(entry, handle, kNow, kNow, std::move(no_missed_fires), false);
    state->SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    if (!fired) co_return false;
    while (handle->in_flight.load() != 0) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  co_return true;
}

void BM_DispatchFire(benchmark::State& state) {
  WorkflowServers servers;
  SocketRuntime runtime(servers.build());
  Json capabilities =
      agent_runtime::test_support::capabilities_json(Json::array({agent_runtime::test_support::worker_json(
          "noop", Json{{"concurrency", 1000000}})}));
  capabilities["events_subscribe"] = Json::array({"schedule.*"});
  ScriptedStandIn extension(runtime.socket_path(), "ext", capabilities, quelmo_bench::noop);
  extension.stop_recording();
  const ScheduleDriverHandle driver = runtime.server().schedule_driver();
  driver.attach_runtime(runtime.shared_server());

  ScheduleSpec spec;
  spec.cron_expr = "* * * * *";
  spec.target = "noop";
  auto created = runtime.run(driver.store()->create("default", "bench", ScheduleSource::dynamic, std::move(spec),
                                                    std::nullopt, std::nullopt));
  if (!created || !*created) {
    state.SkipWithError("the schedule was not stored");
    return;
  }
  auto handle = std::make_shared<ScheduleTaskHandle>();
  const auto fired = runtime.run(fire_repeatedly(&state, driver, **created, handle));
  if (fired != std::optional<bool>(true)) state.SkipWithError("a fire failed");
  if (extension.max_in_flight() != 1) state.SkipWithError("runs overlapped");
}

QUELMO_BENCHMARK(BM_StartFiveThousandSchedules)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_DispatchFire)->Iterations(2000)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace schedule_driver_bench
