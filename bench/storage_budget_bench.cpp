// Speed of charging a budget: one transaction that adds the usage of one model call to the
// organisation's cumulative ledger (and to a worker's and a workflow run's when the charge names
// them), reads each row back and commits. Measured in SQLite on a database file (WAL,
// synchronous NORMAL) and on an in-memory database, and in PostgreSQL on a throw-away schema of
// the server named by QUELMO_TEST_PG_URL (skipped when it is unset; `scripts/with-postgres`
// starts one), one charge at a time, with several chargers at once on one organisation (waiting
// on SQLite's one connection, or sharing PostgreSQL's eight and queueing on the organisation's
// ledger row), and with eight chargers each on an organisation of its own. Items per second is
// charges per second.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>

#include "support/bench_store.hpp"
#include "support/registration.hpp"

namespace storage_budget_bench {
namespace {

using agent_storage::budgets::BudgetScopeRow;
using agent_storage::budgets::BudgetUsage;
using quelmo_bench::BenchStore;
using Where = quelmo_bench::StoreKind;

enum class Ledgers : std::int64_t { cumulative = 0, all_three = 1 };

BudgetScopeRow scope_of(Ledgers ledgers) {
  return ledgers == Ledgers::all_three ? BudgetScopeRow{"writer", "run-1"} : BudgetScopeRow{};
}

const BudgetUsage kOneCall{1200, 350, 800, 0, 0.0042};

// One charge at a time: each iteration is one charge, awaited before the next.
void ChargeBudget(benchmark::State& state) {
  const auto where = static_cast<Where>(state.range(0));
  const auto ledgers = static_cast<Ledgers>(state.range(1));
  BenchStore bench(where, 2, "budget");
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
  BenchStore bench(static_cast<Where>(state.range(1)), 8, "budget");
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  constexpr int kChargesPerRound = 64;
  const quelmo_bench::SpreadOperation charge = [&](std::size_t charger, std::int64_t) -> agent_async::Task<bool> {
    const BudgetScopeRow scope{"worker-" + std::to_string(charger), std::nullopt};
    auto totals = co_await bench.store().charge_budget(bench.org_id(), scope, kOneCall);
    co_return totals.has_value();
  };
  std::int64_t failed = quelmo_bench::warm_up(chargers, charge);
  for (auto _ : state) {
    failed += quelmo_bench::run_spread(chargers, kChargesPerRound, charge);
  }
  if (failed > 0) {
    state.SkipWithError("a charge failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChargesPerRound);
}
QUELMO_BENCHMARK(ChargeBudgetConcurrently)
    ->ArgNames({"chargers", "where"})
    ->ArgsProduct({{1, 8, 64}, {static_cast<std::int64_t>(Where::file), static_cast<std::int64_t>(Where::postgres)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Eight chargers at once, each charging an organisation of its own (its cumulative ledger and
// a worker's), on a SQLite database file (`range(0)` 0) or a PostgreSQL schema (`range(0)` 2):
// charges of different organisations share no ledger row. Each iteration is 64 charges, so items
// per second is the store's charge throughput.
void ChargeBudgetOnEightOrganisations(benchmark::State& state) {
  constexpr std::size_t kOrganisations = 8;
  BenchStore bench(static_cast<Where>(state.range(0)), 8, "budget-orgs");
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  std::vector<std::string> orgs = {bench.org_id()};
  bench.run([&]() -> agent_async::Task<void> {
    while (orgs.size() < kOrganisations) {
      auto created = co_await bench.store().create_org("org-" + std::to_string(orgs.size()));
      if (!created) {
        co_return;
      }
      orgs.push_back(created->id);
    }
  });
  if (orgs.size() < kOrganisations) {
    state.SkipWithError("an organisation could not be created");
    return;
  }
  constexpr int kChargesPerRound = 64;
  const quelmo_bench::SpreadOperation charge = [&](std::size_t charger, std::int64_t) -> agent_async::Task<bool> {
    const BudgetScopeRow scope{"writer", std::nullopt};
    auto totals = co_await bench.store().charge_budget(orgs[charger], scope, kOneCall);
    co_return totals.has_value();
  };
  std::int64_t failed = quelmo_bench::warm_up(kOrganisations, charge);
  for (auto _ : state) {
    failed += quelmo_bench::run_spread(kOrganisations, kChargesPerRound, charge);
  }
  if (failed > 0) {
    state.SkipWithError("a charge failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChargesPerRound);
}
QUELMO_BENCHMARK(ChargeBudgetOnEightOrganisations)
    ->ArgNames({"where"})
    ->Arg(static_cast<std::int64_t>(Where::file))
    ->Arg(static_cast<std::int64_t>(Where::postgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace storage_budget_bench
