// The coroutine semaphore that bounds a worker's calls in flight: one permit taken and given back
// without contention (with `try_acquire`, and awaited by one coroutine), and under contention: 16
// coroutines on 4 threads taking 1000 permits each from a semaphore of 2, so most acquisitions
// wait and are woken by a release. Items are permits taken.

#include <cstdlib>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/log_completion.hpp"
#include "agent_async/semaphore.hpp"
#include "support/registration.hpp"

namespace semaphore_bench {
namespace {

namespace asio = boost::asio;
using agent_async::Semaphore;
using agent_async::Task;

void BM_TryAcquireUncontended(benchmark::State& state) {
  Semaphore semaphore(4);
  for (auto _ : state) {
    auto permit = semaphore.try_acquire();
    if (!permit) std::abort();
    benchmark::DoNotOptimize(permit);
  }
  state.SetItemsProcessed(state.iterations());
}
QUELMO_BENCHMARK(BM_TryAcquireUncontended);

constexpr int kPermitsPerTask = 1000;

Task<void> take_permits(Semaphore& semaphore, int count) {
  for (int i = 0; i < count; ++i) {
    auto permit = co_await semaphore.acquire();
    if (!permit) std::abort();
  }
}

// One batch: `tasks` coroutines on `threads` threads each take `kPermitsPerTask` permits.
void run_batch(Semaphore& semaphore, int tasks, int threads) {
  asio::io_context io(threads);
  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(io, take_permits(semaphore, kPermitsPerTask), agent_async::LogCompletion{"permit taker"});
  }
  std::vector<std::jthread> runners;
  for (int i = 1; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
  io.run();
}

void BM_AcquireAwaitedUncontended(benchmark::State& state) {
  Semaphore semaphore(1);
  for (auto _ : state) run_batch(semaphore, 1, 1);
  state.SetItemsProcessed(state.iterations() * kPermitsPerTask);
}
QUELMO_BENCHMARK(BM_AcquireAwaitedUncontended);

void BM_AcquireContended16Tasks4Threads2Permits(benchmark::State& state) {
  Semaphore semaphore(2);
  for (auto _ : state) run_batch(semaphore, 16, 4);
  state.SetItemsProcessed(state.iterations() * 16 * kPermitsPerTask);
}
QUELMO_BENCHMARK(BM_AcquireContended16Tasks4Threads2Permits)->UseRealTime();

}  // namespace
}  // namespace semaphore_bench
