// Per-node overhead of the workflow executor: whole runs of no-op in-process workers over a
// chain of N nodes (each waits for the one before) and a diamond of N nodes between one source
// and one sink (all N run at once), for N from 10 to 1000, on one io_context thread, reported per
// node ("per_node"); and the peak heap of one run of 1000 nodes above what was in use before it
// ("peak_heap_MiB"), counted by the program's own operator new. Graph building is outside the
// timed part; validation, the event reader and every event are inside.

#include <atomic>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <malloc.h>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_dag/execution/dag_executor.hpp"
#include "agent_dag/graph/dag_graph.hpp"

// ---- Heap accounting: every allocation of the program passes here.

namespace {

// Counting is on only in the memory benchmarks, so that it costs the timed ones nothing. Blocks
// freed while counting that were allocated before make the count fall below its start, which is
// why it is signed and the peak is taken relative to the start.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_heap_in_use{0};
std::atomic<std::int64_t> g_heap_peak{0};

void* counted_allocation(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    const auto bytes = static_cast<std::int64_t>(malloc_usable_size(block));
    const std::int64_t now = g_heap_in_use.fetch_add(bytes) + bytes;
    std::int64_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return block;
}

void counted_release(void* block) noexcept {
  if (block == nullptr) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_heap_in_use.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete[](void* block) noexcept { counted_release(block); }
void operator delete(void* block, std::size_t) noexcept { counted_release(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_release(block); }

namespace {

namespace asio = boost::asio;

using agent_dag::execution::DagEvent;
using agent_dag::execution::DagExecutor;
using agent_dag::execution::WorkerInvoker;
using agent_dag::execution::WorkerResult;
using agent_dag::graph::DagGraph;
using agent_dag::graph::DagNodeInfo;
using agent_proto::Json;

DagNodeInfo noop_node(std::string name) {
  DagNodeInfo node;
  node.worker_name = "noop";
  node.name = std::move(name);
  node.input_schema = Json::object();
  node.output_schema = Json::object();
  return node;
}

void add(DagGraph& graph, std::string name) {
  if (!graph.add_node(noop_node(std::move(name)))) std::abort();
}

void link(DagGraph& graph, const std::string& from, const std::string& to) {
  if (!graph.add_edge(from, to, agent_dag::graph::DagEdgeInfo{})) std::abort();
}

DagGraph chain(std::size_t nodes) {
  DagGraph graph;
  for (std::size_t i = 0; i < nodes; ++i) add(graph, "n" + std::to_string(i));
  for (std::size_t i = 1; i < nodes; ++i) link(graph, "n" + std::to_string(i - 1), "n" + std::to_string(i));
  return graph;
}

// `width` nodes between a source and a sink; `width` + 2 nodes in all.
DagGraph diamond(std::size_t width) {
  DagGraph graph;
  add(graph, "source");
  add(graph, "sink");
  for (std::size_t i = 0; i < width; ++i) {
    const std::string name = "m" + std::to_string(i);
    add(graph, name);
    link(graph, "source", name);
    link(graph, name, "sink");
  }
  return graph;
}

std::shared_ptr<const WorkerInvoker> noop_invoker() {
  return std::make_shared<const WorkerInvoker>([](std::string, Json) -> agent_async::Task<WorkerResult> {
    co_return Json::object();
  });
}

// One whole run of `graph`, its events drained as they come. Returns false when it did not
// complete.
bool run_once(DagGraph graph, std::uint32_t max_parallel, const std::shared_ptr<const WorkerInvoker>& invoker) {
  asio::io_context io;
  auto queue = agent_async::make_bounded_queue<DagEvent>(1024);
  if (!queue) std::abort();
  bool completed = false;
  auto executor = std::make_unique<DagExecutor>(std::move(graph), Json::object(), max_parallel,
                                                agent_proto::BudgetLimit{}, std::move(queue->first));
  auto receiver = std::move(queue->second);
  asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        auto result = co_await executor->execute(invoker);
        completed = result && result->status == agent_proto::DagStatus::completed;
        executor.reset();
      },
      agent_async::LogCompletion{"executor bench run"});
  asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        for (;;) {
          co_await receiver.wait();
          auto event = receiver.try_recv();
          if (!event && event.error() == agent_async::QueueRecvError::closed) break;
          benchmark::DoNotOptimize(event);
        }
      },
      agent_async::LogCompletion{"executor bench reader"});
  io.run();
  return completed;
}

// Time per node of whole runs; graph building is not timed.
template <DagGraph (*Build)(std::size_t), std::size_t kExtraNodes>
void BM_Run(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto invoker = noop_invoker();
  for (auto _ : state) {
    state.PauseTiming();
    DagGraph graph = Build(size);
    state.ResumeTiming();
    if (!run_once(std::move(graph), 1024, invoker)) state.SkipWithError("the run did not complete");
  }
  const double nodes = static_cast<double>(size + kExtraNodes);
  state.counters["per_node"] = benchmark::Counter(nodes, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}

// The peak heap one run holds beyond what was in use when it started, graph included.
template <DagGraph (*Build)(std::size_t)>
void BM_Memory(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto invoker = noop_invoker();
  std::int64_t peak = 0;
  for (auto _ : state) {
    g_counting.store(true);
    const std::int64_t before = g_heap_in_use.load();
    g_heap_peak.store(before);
    if (!run_once(Build(size), 1024, invoker)) state.SkipWithError("the run did not complete");
    g_counting.store(false);
    peak = std::max(peak, g_heap_peak.load() - before);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void BM_Chain(benchmark::State& state) { BM_Run<chain, 0>(state); }
void BM_Diamond(benchmark::State& state) { BM_Run<diamond, 2>(state); }
void BM_ChainMemory(benchmark::State& state) { BM_Memory<chain>(state); }
void BM_DiamondMemory(benchmark::State& state) { BM_Memory<diamond>(state); }

BENCHMARK(BM_Chain)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Diamond)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainMemory)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiamondMemory)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
