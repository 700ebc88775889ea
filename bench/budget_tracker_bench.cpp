// Speed of `BudgetTracker::check_and_charge`, the budget step of every completed model call: the
// charge of the call's usage to the organisation's totals and to a worker's, then the decision on
// the totals of that charge. In memory (one update under the store's write lock) and over SQLite
// on a database file (one `charge_budget` transaction through the store's one writer, WAL,
// synchronous NORMAL), with 1 caller, and with 16 callers at once, each charging its own worker,
// all on one pool of four threads. Each iteration is 64 charges; items per second is charges per second. The bare
// storage call is measured by storage_budget_bench.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <latch>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_runtime/budget/budget_tracker.hpp"
#include "agent_storage/open.hpp"
#include "support/registration.hpp"

namespace budget_tracker_bench {
namespace {

using agent_runtime::budget::BudgetDecision;
using agent_runtime::budget::BudgetTracker;
using agent_runtime::budget_store::BudgetScope;

enum class Where : std::int64_t { memory = 0, sqlite_file = 1 };

constexpr int kChargesPerRound = 64;
constexpr int kThreads = 4;
const agent_proto::UsageStats kOneCall{1200, 350, 800, 0, 0.0042};

// Runs `task` to completion on a private io_context.
template <typename F>
void run(F task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), agent_async::LogCompletion{"budget tracker bench"});
  io.run();
}

// A tracker far from its limits over the store of `where`; the SQLite file is removed again when
// the bench tracker goes.
class BenchTracker {
 public:
  explicit BenchTracker(Where where) : blocking_(std::make_shared<agent_async::BlockingPool>(kThreads)) {
    if (where == Where::memory) {
      tracker_.emplace(BudgetTracker::create(0, 1e12, 1e12));
      return;
    }
    dir_ = std::filesystem::temp_directory_path() / ("quelmo-tracker-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    run([&]() -> agent_async::Task<void> {
      auto opened = co_await agent_storage::open("sqlite:" + (dir_ / "bench.db").string(), blocking_);
      if (!opened) {
        error_ = opened.error().diagnostic();
        co_return;
      }
      std::shared_ptr<agent_storage::Storage> storage = std::move(*opened);
      auto migrated = co_await storage->migrate();
      auto org = co_await storage->default_org_id();
      if (!migrated || !org) {
        error_ = "the store did not migrate";
        co_return;
      }
      tracker_.emplace(BudgetTracker::with_db(0, storage, *org, 1e12, 1e12));
    });
  }

  ~BenchTracker() {
    tracker_.reset();
    blocking_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  BenchTracker(const BenchTracker&) = delete;
  BenchTracker& operator=(const BenchTracker&) = delete;

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  [[nodiscard]] const BudgetTracker& tracker() const { return *tracker_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::optional<BudgetTracker> tracker_;
  std::optional<std::string> error_;
};

// `range(1)` callers charge 64 times in all per iteration, as tasks of one pool of four threads
// that lives for the whole benchmark; the iteration ends when the last caller has finished.
void CheckAndCharge(benchmark::State& state) {
  BenchTracker bench(static_cast<Where>(state.range(0)));
  if (bench.error()) {
    state.SkipWithError(bench.error()->c_str());
    return;
  }
  const auto callers = static_cast<int>(state.range(1));
  boost::asio::thread_pool pool(kThreads);
  std::atomic<bool> failed = false;
  for (auto _ : state) {
    std::atomic<int> remaining = kChargesPerRound;
    std::latch finished(callers);
    for (int caller = 0; caller < callers; ++caller) {
      boost::asio::co_spawn(
          pool,
          [&, caller]() -> agent_async::Task<void> {
            const BudgetScope scope{std::nullopt, "worker-" + std::to_string(caller)};
            while (remaining.fetch_sub(1) > 0) {
              const BudgetDecision decision = co_await bench.tracker().check_and_charge(scope, kOneCall);
              if (decision != BudgetDecision::Ok) failed = true;
            }
          },
          [&finished, log = agent_async::LogCompletion{"budget tracker bench caller"}](std::exception_ptr error) {
            log(error);
            finished.count_down();
          });
    }
    finished.wait();
  }
  pool.join();
  if (failed) state.SkipWithError("a charge was not answered Ok");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChargesPerRound);
}
QUELMO_BENCHMARK(CheckAndCharge)
    ->ArgNames({"where", "callers"})
    ->ArgsProduct({{static_cast<std::int64_t>(Where::memory), static_cast<std::int64_t>(Where::sqlite_file)}, {1, 16}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace budget_tracker_bench
