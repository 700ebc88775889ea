// Speed of `snapshot` of the schedule store, the read the schedule driver makes at start and for
// its catch-up sweep: 5000 schedules of 50 tenants, each with a worker list, a small input object
// and a description, every other one with an owning extension. In memory (copy under the read
// lock, then a byte-order sort) and over SQLite on a database file (one listing query, row
// decoding, and the conversion of each row with its owner). Items per second is schedules per
// second.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_runtime/schedule/db_schedule_store.hpp"
#include "agent_runtime/schedule/in_memory_schedule_store.hpp"
#include "agent_storage/open.hpp"
#include "support/registration.hpp"

namespace schedule_store_bench {
namespace {

using agent_runtime::schedule::ScheduleSource;
using agent_runtime::schedule::ScheduleSpec;
using agent_runtime::schedule::ScheduleStore;

constexpr int kSchedules = 5000;
constexpr int kTenants = 50;

// Runs `task` to completion on a private io_context.
template <typename F>
void run(F task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), agent_async::LogCompletion{"schedule store bench"});
  io.run();
}

ScheduleSpec spec_of(int i) {
  ScheduleSpec spec;
  spec.cron_expr = "*/" + std::to_string(1 + i % 59) + " * * * *";
  spec.tz = i % 2 == 0 ? "UTC" : "Europe/Berlin";
  spec.worker_list = {"fetch", "summarise"};
  spec.input = agent_proto::Json::object({{"report", "daily"}, {"limit", i}});
  spec.description = "schedule number " + std::to_string(i);
  return spec;
}

// Fills `store` with the schedules; false when one create did not store its entry.
bool fill(ScheduleStore& store) {
  bool filled = true;
  run([&]() -> agent_async::Task<void> {
    for (int i = 0; i < kSchedules && filled; ++i) {
      std::optional<std::string> owner;
      if (i % 2 == 0) owner = "ext-" + std::to_string(i % 7);
      auto entry = co_await store.create("tenant-" + std::to_string(i % kTenants), "schedule-" + std::to_string(i),
                                         i % 2 == 0 ? ScheduleSource::declared : ScheduleSource::dynamic, spec_of(i),
                                         std::move(owner), std::nullopt);
      filled = entry.has_value();
    }
  });
  return filled;
}

void measure_snapshot(benchmark::State& state, ScheduleStore& store) {
  bool complete = true;
  run([&]() -> agent_async::Task<void> {
    for (auto _ : state) {
      auto all = co_await store.snapshot();
      if (all.size() != static_cast<std::size_t>(kSchedules)) {
        complete = false;
        break;
      }
      benchmark::DoNotOptimize(all);
    }
  });
  if (!complete) state.SkipWithError("the snapshot did not hold every schedule");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSchedules);
}

void SnapshotInMemory(benchmark::State& state) {
  agent_runtime::schedule::InMemoryScheduleStore store;
  if (!fill(store)) {
    state.SkipWithError("filling the store failed");
    return;
  }
  measure_snapshot(state, store);
}
QUELMO_BENCHMARK(SnapshotInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void SnapshotSqlite(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("quelmo-schedule-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  std::shared_ptr<agent_storage::Storage> storage;
  run([&]() -> agent_async::Task<void> {
    auto opened = co_await agent_storage::open("sqlite:" + (dir / "bench.db").string(), blocking);
    if (!opened) co_return;
    auto migrated = co_await (*opened)->migrate();
    if (migrated) storage = std::move(*opened);
  });
  if (!storage) {
    state.SkipWithError("the database did not open");
  } else {
    agent_runtime::schedule::DbScheduleStore store(storage);
    if (fill(store)) {
      measure_snapshot(state, store);
    } else {
      state.SkipWithError("filling the store failed");
    }
  }
  storage.reset();
  std::filesystem::remove_all(dir);
}
QUELMO_BENCHMARK(SnapshotSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace schedule_store_bench
