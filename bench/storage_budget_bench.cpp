// Speed of charging a budget: one transaction that adds the usage of one model call to the
// organisation's cumulative ledger (and to a worker's and a workflow run's when the charge names
// them), reads each row back and commits. Measured in SQLite on a database file (WAL,
// synchronous NORMAL) and on an in-memory database, and in PostgreSQL on a throw-away schema of
// the server named by QUELMO_TEST_PG_URL (skipped when it is unset; `scripts/with-postgres`
// starts one), one charge at a time and with several chargers at once (waiting on SQLite's one
// connection, or sharing PostgreSQL's eight). Items per second is charges per second.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_storage/ephemeral.hpp"
#include "agent_storage/open.hpp"
#include "support/registration.hpp"

namespace storage_budget_bench {
namespace {

using agent_storage::Storage;
using agent_storage::budgets::BudgetScopeRow;
using agent_storage::budgets::BudgetUsage;

enum class Where : std::int64_t { file = 0, memory = 1, postgres = 2 };
enum class Ledgers : std::int64_t { cumulative = 0, all_three = 1 };

// A migrated store on a fresh database, removed again when dropped.
class BenchStore {
 public:
  BenchStore(Where where, std::size_t threads) : blocking_(std::make_shared<agent_async::BlockingPool>(threads)) {
    std::string url = "sqlite::memory:";
    if (where == Where::file) {
      dir_ = std::filesystem::temp_directory_path() / ("quelmo-budget-bench-" + std::to_string(::getpid()));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      url = "sqlite:" + (dir_ / "bench.db").string();
    }
    if (where == Where::postgres) {
      open_postgres();
      return;
    }
    run([&]() -> agent_async::Task<void> {
      auto opened = co_await agent_storage::open(url, blocking_);
      if (!opened) {
        error_ = opened.error().diagnostic();
        co_return;
      }
      store_ = std::shared_ptr<Storage>(std::move(*opened));
      auto migrated = co_await store_->migrate();
      auto org = co_await store_->default_org_id();
      if (!migrated || !org) {
        error_ = "the store did not migrate";
        co_return;
      }
      org_id_ = *org;
    });
  }

  ~BenchStore() {
    store_.reset();
    if (cleanup_) {
      run([&]() -> agent_async::Task<void> {
        auto dropped = co_await std::move(*cleanup_).cleanup();
        (void)dropped;
      });
    }
    blocking_.reset();
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  // Runs `task` to completion on a private io_context.
  template <typename F>
  void run(F task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), agent_async::LogCompletion{"budget bench"});
    io.run();
  }

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] Storage& store() { return *store_; }
  [[nodiscard]] const std::string& org_id() const { return org_id_; }

 private:
  // A migrated throw-away schema on the test server, dropped again when the bench store goes.
  void open_postgres() {
    const char* url = std::getenv("QUELMO_TEST_PG_URL");
    if (url == nullptr || *url == '\0') {
      error_ = "QUELMO_TEST_PG_URL is not set";
      return;
    }
    run([&]() -> agent_async::Task<void> {
      auto opened = co_await agent_storage::ephemeral_open(url, blocking_);
      if (!opened) {
        error_ = opened.error().diagnostic();
        co_return;
      }
      store_ = std::shared_ptr<Storage>(std::move(opened->store));
      cleanup_.emplace(std::move(opened->cleanup));
      auto org = co_await store_->default_org_id();
      if (!org) {
        error_ = org.error().diagnostic();
        co_return;
      }
      org_id_ = *org;
    });
  }

  std::filesystem::path dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::shared_ptr<Storage> store_;
  std::optional<agent_storage::EphemeralCleanup> cleanup_;
  std::string org_id_;
  std::optional<std::string> error_;
};

BudgetScopeRow scope_of(Ledgers ledgers) {
  return ledgers == Ledgers::all_three ? BudgetScopeRow{"writer", "run-1"} : BudgetScopeRow{};
}

const BudgetUsage kOneCall{1200, 350, 800, 0, 0.0042};

// One charge at a time: each iteration is one charge, awaited before the next.
void ChargeBudget(benchmark::State& state) {
  const auto where = static_cast<Where>(state.range(0));
  const auto ledgers = static_cast<Ledgers>(state.range(1));
  BenchStore bench(where, 2);
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  bool failed = false;
  bench.run([&]() -> agent_async::Task<void> {
    for (auto _ : state) {
      auto totals = co_await bench.store().charge_budget(bench.org_id(), scope_of(ledgers), kOneCall);
      if (!totals) {
        failed = true;
        break;
      }
      benchmark::DoNotOptimize(totals);
    }
  });
  if (failed) {
    state.SkipWithError("a charge failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
QUELMO_BENCHMARK(ChargeBudget)
    ->ArgNames({"where", "all_three"})
    ->Args({static_cast<std::int64_t>(Where::file), static_cast<std::int64_t>(Ledgers::cumulative)})
    ->Args({static_cast<std::int64_t>(Where::file), static_cast<std::int64_t>(Ledgers::all_three)})
    ->Args({static_cast<std::int64_t>(Where::memory), static_cast<std::int64_t>(Ledgers::cumulative)})
    ->Args({static_cast<std::int64_t>(Where::memory), static_cast<std::int64_t>(Ledgers::all_three)})
    ->Args({static_cast<std::int64_t>(Where::postgres), static_cast<std::int64_t>(Ledgers::cumulative)})
    ->Args({static_cast<std::int64_t>(Where::postgres), static_cast<std::int64_t>(Ledgers::all_three)})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// `range(0)` chargers at once on a SQLite database file (`range(1)` 0) or a PostgreSQL schema
// (`range(1)` 2), each charging its own worker; each iteration is 64 charges, so items per
// second is the store's charge throughput.
void ChargeBudgetConcurrently(benchmark::State& state) {
  const auto chargers = static_cast<std::size_t>(state.range(0));
  BenchStore bench(static_cast<Where>(state.range(1)), 8);
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  constexpr int kChargesPerRound = 64;
  bool failed = false;
  for (auto _ : state) {
    boost::asio::io_context io;
    int remaining = kChargesPerRound;
    for (std::size_t charger = 0; charger < chargers; ++charger) {
      boost::asio::co_spawn(
          io,
          [&, charger]() -> agent_async::Task<void> {
            const BudgetScopeRow scope{"worker-" + std::to_string(charger), std::nullopt};
            while (remaining > 0) {
              --remaining;
              auto totals = co_await bench.store().charge_budget(bench.org_id(), scope, kOneCall);
              failed = failed || !totals;
            }
          },
          agent_async::LogCompletion{"budget bench charger"});
    }
    io.run();
  }
  if (failed) {
    state.SkipWithError("a charge failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChargesPerRound);
}
QUELMO_BENCHMARK(ChargeBudgetConcurrently)
    ->ArgNames({"chargers", "where"})
    ->ArgsProduct({{1, 8, 64}, {static_cast<std::int64_t>(Where::file), static_cast<std::int64_t>(Where::postgres)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace storage_budget_bench
