// Approvals held for a human decision, over an SQLite ledger file:
// - park → click → wake: one call parks (its record is written), a click is recorded and wakes
//   it, and the call returns its approval; the whole round, two ledger writes included;
// - the heap that 1000 parked calls hold, counted by the program's own operator new once every
//   record is written ("heap_KiB_per_call"; SQLite's own page cache is not counted), and the
//   time to park them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdlib.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "agent_storage/open.hpp"
#include "contract/forwarding_storage.hpp"
#include "hitl/hitl_testing.hpp"
#include "support/heap_count.hpp"
#include "support/registration.hpp"

namespace hitl_bench {
namespace {

using agent_async::Task;
using agent_runtime::hitl::HitlCoordinator;
using agent_storage::StorageResult;
using agent_storage::pending_approvals::CreatePendingApprovalRequest;
using agent_storage::pending_approvals::PendingApprovalRecord;

// Counts the records written, and fires `on_write` (when set) for the next one: a call whose
// record is written is parked.
class CountingLedger final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  StorageResult<PendingApprovalRecord> create_pending_approval(CreatePendingApprovalRequest request) override {
    auto created = co_await ForwardingStorage::create_pending_approval(std::move(request));
    ++written;
    if (auto signal = std::exchange(on_write, nullptr)) signal->fire();
    co_return created;
  }
  std::atomic<std::int64_t> written{0};
  std::shared_ptr<agent_async::OneShot<>> on_write;  // touched on the io_context's one thread only
};

// A migrated ledger in a fresh directory, the coordinator over it, and an io_context.
struct Bench {
  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-hitl-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    blocking = std::make_shared<agent_async::BlockingPool>(2);
    auto opened = run(agent_storage::open("sqlite:" + (dir / "ledger.db").string(), blocking));
    if (!opened.has_value()) std::abort();
    std::shared_ptr<agent_storage::Storage> store = std::move(*opened);
    if (!run(store->migrate()).has_value()) std::abort();
    ledger = std::make_shared<CountingLedger>(store);
    hitl = std::make_shared<HitlCoordinator>(blocking);
    run(install(hitl, ledger));
  }
  ~Bench() {
    hitl.reset();
    ledger.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  static Task<bool> install(std::shared_ptr<HitlCoordinator> hitl, std::shared_ptr<CountingLedger> ledger) {
    co_await hitl->install_storage(ledger);
    co_return true;
  }

  template <class T>
  T run(Task<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&out, task = std::move(task)]() mutable -> Task<void> { out.emplace(co_await std::move(task)); },
        agent_async::LogCompletion{"hitl bench"});
    io.restart();
    io.run();
    if (!out) std::abort();
    return std::move(*out);
  }

  std::filesystem::path dir;
  boost::asio::io_context io;
  std::shared_ptr<agent_async::BlockingPool> blocking;
  std::shared_ptr<CountingLedger> ledger;
  std::shared_ptr<HitlCoordinator> hitl;
};

// Parks one call, clicks "approve" once its record is written, and waits for the call's answer.
Task<bool> park_click_wake(std::shared_ptr<HitlCoordinator> hitl, std::shared_ptr<CountingLedger> ledger,
                           std::string id) {
  auto parked = std::make_shared<agent_async::OneShot<>>();
  ledger->on_write = parked;
  auto call = co_await agent_runtime::test_support::start(
      hitl->await_decision(agent_runtime::test_support::suspension(id, 3600), "org-1", "runtime"));
  co_await parked->wait();
  auto clicked = co_await hitl->record_click(id, "approve", std::nullopt);
  auto answered = co_await agent_runtime::test_support::result_of(call);
  co_return clicked.has_value() && answered.has_value();
}

void BM_ParkClickWake(benchmark::State& state) {
  Bench bench;
  std::int64_t round = 0;
  for (auto _ : state) {
    if (!bench.run(park_click_wake(bench.hitl, bench.ledger, "ap-" + std::to_string(round++)))) {
      state.SkipWithError("the round failed");
    }
  }
}

// Parks `count` calls and returns once every record is written; then approves them all and
// waits for every call. Reports through `kept` the heap counted after parking.
Task<bool> park_many(std::shared_ptr<HitlCoordinator> hitl, std::shared_ptr<CountingLedger> ledger,
                     std::string prefix, std::int64_t count, std::int64_t before, std::int64_t* kept) {
  const std::int64_t written = ledger->written.load();
  std::vector<std::shared_ptr<agent_async::OneShot<std::expected<agent_runtime::hitl::ApprovalResolution,
                                                                  agent_proto::FrameworkError>>>>
      calls;
  for (std::int64_t i = 0; i < count; ++i) {
    auto call = co_await agent_runtime::test_support::start(hitl->await_decision(
        agent_runtime::test_support::suspension(prefix + std::to_string(i), 3600), "org-1", "runtime"));
    calls.push_back(std::move(call));
  }
  co_await agent_runtime::test_support::until([&] { return ledger->written.load() >= written + count; });
  *kept = quelmo_bench::heap_in_use() - before;
  bool all = true;
  for (std::int64_t i = 0; i < count; ++i) {
    auto clicked = co_await hitl->record_click(prefix + std::to_string(i), "approve", std::nullopt);
    all = all && clicked.has_value();
  }
  for (const auto& call : calls) {
    auto answered = co_await agent_runtime::test_support::result_of(call);
    all = all && answered.has_value();
  }
  co_return all;
}

void BM_ParkedCallsMemory(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  Bench bench;
  std::int64_t round = 0;
  std::int64_t kept = 0;
  for (auto _ : state) {
    const std::int64_t before = quelmo_bench::begin_heap_count();
    const bool ok = bench.run(park_many(bench.hitl, bench.ledger, "r" + std::to_string(round++) + "-", count, before,
                                        &kept));
    quelmo_bench::end_heap_count();
    if (!ok) state.SkipWithError("a parked call failed");
  }
  state.counters["heap_KiB_per_call"] = static_cast<double>(kept) / 1024.0 / static_cast<double>(count);
  state.counters["heap_MiB"] = static_cast<double>(kept) / (1024.0 * 1024.0);
}

QUELMO_BENCHMARK(BM_ParkClickWake)->Unit(benchmark::kMicrosecond);
QUELMO_BENCHMARK(BM_ParkedCallsMemory)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace hitl_bench
