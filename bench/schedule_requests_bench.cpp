// The "schedule." requests over the Unix socket, the schedules kept in SQLite on a database file.
//
// BM_ScheduleList/1000: "schedule.list" of 1000 stored schedules of 10 tenants, from the request
// leaving a registered client until its whole answer (about 400 KiB of JSON) has been read and
// decoded by the client: one listing query, the conversion of each row, each schedule's next fire
// from its cron text, the JSON view and the frame. Timed per request, with p50 and p99.
//
// BM_ScheduleListMatchingNothing: "schedule.list" with a tenant filter that no schedule has (the
// query and the empty answer), and BM_BareRoundTrip: a request the method table refuses at once
// ("no.such.method"), the floor of every request over the same connection.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/schedule/db_schedule_store.hpp"
#include "agent_storage/open.hpp"
#include "support/finish_task.hpp"
#include "support/latencies.hpp"
#include "support/registration.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/workflow_declarations.hpp"

namespace schedule_requests_bench {
namespace {

using agent_proto::Json;
using agent_runtime::schedule::ScheduleSource;
using agent_runtime::schedule::ScheduleSpec;
using agent_runtime::test_support::SocketRuntime;
using agent_runtime::test_support::StandInExtension;

// A migrated SQLite database on a file of its own, removed with it.
class BenchDatabase {
 public:
  BenchDatabase()
      : dir_(std::filesystem::temp_directory_path() / ("quelmo-schedule-requests-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = quelmo_bench::finish(agent_storage::open("sqlite:" + (dir_ / "bench.db").string(), blocking_));
    if (!opened || !*opened) return;
    auto migrated = quelmo_bench::finish((**opened)->migrate());
    if (migrated && *migrated) storage_ = std::move(**opened);
  }
  ~BenchDatabase() {
    storage_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  const std::shared_ptr<agent_storage::Storage>& storage() const { return storage_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
  std::shared_ptr<agent_storage::Storage> storage_;
};

// Stores `count` schedules with a worker list, an input and a description, spread over 10 tenants.
agent_async::Task<bool> fill(std::shared_ptr<agent_runtime::schedule::ScheduleStore> store, int count) {
  for (int i = 0; i < count; ++i) {
    ScheduleSpec spec;
    spec.cron_expr = std::to_string(i % 60) + " " + std::to_string(i % 24) + " * * *";
    spec.tz = i % 2 == 0 ? "UTC" : "Europe/Berlin";
    spec.worker_list = {"fetch", "summarise"};
    spec.input = Json{{"report", "daily"}, {"limit", i}};
    spec.description = "schedule number " + std::to_string(i);
    auto created = co_await store->create("tenant-" + std::to_string(i % 10), "schedule-" + std::to_string(i),
                                          ScheduleSource::dynamic, std::move(spec), std::nullopt, std::nullopt);
    if (!created) co_return false;
  }
  co_return true;
}

// Sends `method` with `params` once per iteration and waits for its answer, which must hold
// `expected` schedules (any answer when `expected` is negative).
void measure(benchmark::State& state, std::string_view method, const Json& params, int schedules, int expected) {
  spdlog::set_level(spdlog::level::warn);
  BenchDatabase database;
  if (!database.storage()) {
    state.SkipWithError("the database did not open");
    return;
  }
  auto store = std::make_shared<agent_runtime::schedule::DbScheduleStore>(database.storage());
  if (quelmo_bench::finish(fill(store, schedules)) != std::optional<bool>(true)) {
    state.SkipWithError("the schedules were not stored");
    return;
  }
  agent_runtime::test_support::WorkflowServers servers;
  SocketRuntime runtime(servers.build().with_schedule_store(store));
  StandInExtension client(runtime.socket_path());
  if (!client.register_client("bench")) {
    state.SkipWithError("the client did not register");
    return;
  }
  quelmo_bench::Latencies latencies;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    const auto answer = client.call(method, params);
    latencies.add(std::chrono::steady_clock::now() - begun);
    if (!answer) {
      state.SkipWithError("no answer");
      return;
    }
    if (expected >= 0 && (!answer->result || answer->result->at("schedules").size() != static_cast<std::size_t>(expected))) {
      state.SkipWithError("the listing did not hold the schedules");
      return;
    }
  }
  latencies.report(state);
}

void BM_ScheduleList(benchmark::State& state) {
  const int schedules = static_cast<int>(state.range(0));
  measure(state, "schedule.list", Json::object(), schedules, schedules);
}

void BM_ScheduleListMatchingNothing(benchmark::State& state) {
  measure(state, "schedule.list", Json{{"tenant_id", "nobody"}}, 1000, 0);
}

void BM_BareRoundTrip(benchmark::State& state) { measure(state, "no.such.method", Json::object(), 0, -1); }

QUELMO_BENCHMARK(BM_ScheduleList)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
QUELMO_BENCHMARK(BM_ScheduleListMatchingNothing)->Unit(benchmark::kMicrosecond)->UseRealTime();
QUELMO_BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace schedule_requests_bench
