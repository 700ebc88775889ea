// The metrics recorder: one recording on a labelled series that already exists (time and heap
// allocations per recording, alone and from 8 threads at once; with 8 threads the reported time
// is wall time over the recordings of all threads), and the rendering of 10 000 series (time,
// bytes of text, and the heap memory one series takes).

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_runtime/observability/metrics.hpp"
#include "support/registration.hpp"

namespace metrics_bench {
namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace
}  // namespace metrics_bench

// Counting replacements of the global allocation functions. They stay out of line so that the
// compiler pairs each new with this delete rather than with the malloc and free inside them.
[[gnu::noinline]] void* operator new(std::size_t size) {
  metrics_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace metrics_bench {
namespace {

using agent_runtime::observability::MetricsHandle;

// Heap bytes in use (small blocks and mapped large blocks).
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

const MetricsHandle& shared_handle() {
  static const MetricsHandle handle = [] {
    MetricsHandle h = MetricsHandle::create();
    h.record_worker_dispatch("summariser");
    h.record_conversation_turn("standup", "alice", "speak");
    return h;
  }();
  return handle;
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_RecordWorkerDispatchExistingSeries(benchmark::State& state) {
  const MetricsHandle& metrics = shared_handle();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) metrics.record_worker_dispatch("summariser");
  if (state.thread_index() == 0) report_allocations(state, before);
}
QUELMO_BENCHMARK(BM_RecordWorkerDispatchExistingSeries)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordConversationTurnExistingSeries(benchmark::State& state) {
  const MetricsHandle& metrics = shared_handle();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) metrics.record_conversation_turn("standup", "alice", "speak");
  if (state.thread_index() == 0) report_allocations(state, before);
}
QUELMO_BENCHMARK(BM_RecordConversationTurnExistingSeries)->Threads(1)->Threads(8)->UseRealTime();

// Each thread records on a series of its own, so only the family's lock is shared.
void BM_RecordWorkerDispatchOwnSeries(benchmark::State& state) {
  const MetricsHandle& metrics = shared_handle();
  const std::string worker = "worker-" + std::to_string(state.thread_index());
  metrics.record_worker_dispatch(worker);
  for (auto _ : state) metrics.record_worker_dispatch(worker);
}
QUELMO_BENCHMARK(BM_RecordWorkerDispatchOwnSeries)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordIgnoredCost(benchmark::State& state) {
  const MetricsHandle& metrics = shared_handle();
  for (auto _ : state) metrics.record_conversation_cost("standup", 0.0);
}
QUELMO_BENCHMARK(BM_RecordIgnoredCost);

// A handle with `count` series in one family: worker dispatch counters (one label) or schedule
// fire-lag histograms (one label, nine lines each). Reports the heap taken per series.
MetricsHandle handle_with_series(benchmark::State& state, int count, bool histograms) {
  MetricsHandle metrics = MetricsHandle::create();
  const std::size_t before = heap_in_use();
  for (int i = 0; i < count; ++i) {
    const std::string name = "worker-" + std::to_string(100000 + i);
    if (histograms) {
      metrics.observe_schedule_fire_lag(name, 0.25);
    } else {
      metrics.record_worker_dispatch(name);
    }
  }
  const std::size_t after = heap_in_use();
  if (count > 0) {
    state.counters["heap_bytes_per_series"] =
        benchmark::Counter(static_cast<double>(after - before) / static_cast<double>(count));
  }
  return metrics;
}

void BM_Render(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool histograms = state.range(1) != 0;
  const MetricsHandle metrics = handle_with_series(state, count, histograms);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics.render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = benchmark::Counter(static_cast<double>(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
QUELMO_BENCHMARK(BM_Render)->ArgNames({"series", "histograms"})->Args({0, 0})->Args({10000, 0})->Args({10000, 1})->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace metrics_bench
