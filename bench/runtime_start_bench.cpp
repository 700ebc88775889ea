// The runtime's start and shutdown with every store in memory (the approvals ledger an SQLite
// database in memory, no conformance gate), on a socket in a temporary directory, driven on one
// io_context thread. BM_StartUntilAccepting: from calling `start` until a client's connection
// to the socket succeeds. BM_Shutdown: `shutdown` of a started runtime until it completes.
// Building the server is outside both. BM_HeapOverStartCycles/N: the heap in use (counted by the
// program's own operator new) after the first and after the last of N cycles of building,
// starting and shutting down a server, above what was in use before the first (N = 50, 200 and
// 800, on one io_context): a task or a table that outlived its server would make it grow with N.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agent_runtime/server/runtime_handle.hpp"
#include "support/heap_count.hpp"
#include "support/registration.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_probe.hpp"

namespace runtime_start_bench {
namespace {

namespace server = agent_runtime::server;

class Bench {
 public:
  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-start-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    directory_ = pattern;
    ::setenv("QUELMO_HITL_LEDGER_PATH", ":memory:", 1);
    ::unsetenv("QUELMO_DATABASE_URL");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Bench() {
    work_.reset();
    io_.stop();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::string socket_path() const { return (directory_ / "quelmo.sock").string(); }

  server::RuntimeServer build() {
    auto config = agent_runtime::test_support::ServerBuilder::base_config();
    config.socket_path = socket_path();
    return builder_.build(std::move(config));
  }

  std::optional<server::RuntimeHandle> start(server::RuntimeServer built) {
    auto future = boost::asio::co_spawn(io_, started(std::move(built)), boost::asio::use_future);
    return future.get();
  }

  void shutdown(server::RuntimeHandle handle) {
    boost::asio::co_spawn(io_, std::move(handle).shutdown(), boost::asio::use_future).get();
  }

 private:
  static agent_async::Task<std::optional<server::RuntimeHandle>> started(server::RuntimeServer built) {
    auto handle = co_await std::move(built).start();
    if (!handle) co_return std::nullopt;
    co_return std::optional<server::RuntimeHandle>(std::move(*handle));
  }

  std::filesystem::path directory_;
  agent_runtime::test_support::ServerBuilder builder_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread thread_;
};

void BM_StartUntilAccepting(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    state.PauseTiming();
    server::RuntimeServer built = bench.build();
    state.ResumeTiming();
    auto handle = bench.start(std::move(built));
    if (!handle || !agent_runtime::test_support::accepts_connections(bench.socket_path())) {
      state.SkipWithError("the runtime did not start");
      break;
    }
    state.PauseTiming();
    bench.shutdown(std::move(*handle));
    state.ResumeTiming();
  }
}
QUELMO_BENCHMARK(BM_StartUntilAccepting)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_Shutdown(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    state.PauseTiming();
    auto handle = bench.start(bench.build());
    if (!handle) {
      state.SkipWithError("the runtime did not start");
      break;
    }
    state.ResumeTiming();
    bench.shutdown(std::move(*handle));
  }
}
QUELMO_BENCHMARK(BM_Shutdown)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_HeapOverStartCycles(benchmark::State& state) {
  const auto cycles = static_cast<std::int64_t>(state.range(0));
  Bench bench;
  for (auto _ : state) {
    const std::int64_t before = quelmo_bench::begin_heap_count();
    std::int64_t after_first = 0;
    for (std::int64_t cycle = 1; cycle <= cycles; ++cycle) {
      auto handle = bench.start(bench.build());
      if (!handle) {
        state.SkipWithError("the runtime did not start");
        break;
      }
      bench.shutdown(std::move(*handle));
      if (cycle == 1) after_first = quelmo_bench::heap_in_use() - before;
    }
    const std::int64_t after_last = quelmo_bench::heap_in_use() - before;
    static_cast<void>(quelmo_bench::end_heap_count());
    using benchmark::Counter;
    state.counters["heap_after_first"] =
        Counter(static_cast<double>(after_first), Counter::kDefaults, Counter::kIs1024);
    state.counters["heap_after_last"] = Counter(static_cast<double>(after_last), Counter::kDefaults, Counter::kIs1024);
  }
}
QUELMO_BENCHMARK(BM_HeapOverStartCycles)->Arg(50)->Arg(200)->Arg(800)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace runtime_start_bench
