// Per-node overhead of the workflow executor: whole runs of no-op in-process workers over a
// chain of N nodes (each waits for the one before) and a diamond of N nodes between one source
// and one sink (all N run at once), for N from 10 to 1000, on one io_context thread, reported per
// node ("per_node"); and the peak heap of one run of 1000 nodes above what was in use before it
// ("peak_heap_MiB"), counted by the program's own operator new. Graph building is outside the
// timed part; validation, the event reader and every event are inside.
//
// Fan-out and fan-in: a source lists N elements, a node fans out over them with one instance per
// element, each returning an object of 10 KiB, and a sink collects every output with collect();
// for N of 100, 1000 and 10 000, the time per instance ("per_instance") and the peak heap.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_dag/execution/dag_executor.hpp"
#include "agent_dag/graph/dag_graph.hpp"
#include "heap_kept.hpp"
#include "support/heap_count.hpp"
#include "support/noop_runs.hpp"
#include "support/registration.hpp"

namespace executor_bench {
namespace {

// The fan-out runs hold hundreds of MiB; without this, most of their time is the system's.
[[maybe_unused]] const bool kHeapKept =
    quelmo_bench::own_source(__FILE__) && quelmo_bench::keep_freed_memory_in_heap();

namespace asio = boost::asio;

using agent_dag::execution::DagEvent;
using agent_dag::execution::DagExecutor;
using agent_dag::execution::WorkerInvoker;
using agent_dag::execution::WorkerResult;
using agent_dag::graph::DagGraph;
using agent_dag::graph::DagNodeInfo;
using agent_proto::Json;
using quelmo_bench::add;
using quelmo_bench::chain;
using quelmo_bench::link;
using quelmo_bench::noop_invoker;
using quelmo_bench::noop_node;
using quelmo_bench::run_once;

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

// src -> fan (one instance per element of src's "items") -> sink (collects fan's outputs).
DagGraph fan_out_graph() {
  DagGraph graph;
  add(graph, "src");
  DagNodeInfo fan = noop_node("fan");
  fan.worker_name = "fan";
  fan.bindings.emplace("x", agent_proto::Binding(R"(each("src.items"))"));
  if (!graph.add_node(std::move(fan))) std::abort();
  DagNodeInfo sink = noop_node("sink");
  sink.bindings.emplace("all", agent_proto::Binding("collect(fan)"));
  if (!graph.add_node(std::move(sink))) std::abort();
  link(graph, "src", "fan");
  link(graph, "fan", "sink");
  return graph;
}

agent_async::Task<WorkerResult> fan_out_worker(std::string worker, std::shared_ptr<const Json> source,
                                               std::shared_ptr<const Json> result) {
  if (worker == "fan") co_return *result;
  co_return *source;
}

// The source's worker ("noop" for src and sink) lists `elements` numbers; every instance returns
// an object holding 10 KiB of text.
std::shared_ptr<const WorkerInvoker> fan_out_invoker(std::size_t elements) {
  Json items = Json::array();
  for (std::size_t i = 0; i < elements; ++i) items.push_back(i);
  Json listed = Json::object();
  listed["items"] = std::move(items);
  Json output = Json::object();
  output["text"] = std::string(10 * 1024, 'x');
  auto source = std::make_shared<const Json>(std::move(listed));
  auto result = std::make_shared<const Json>(std::move(output));
  return std::make_shared<const WorkerInvoker>([source, result](std::string worker, Json) {
    return fan_out_worker(std::move(worker), source, result);
  });
}

void BM_FanOut(benchmark::State& state) {
  const auto elements = static_cast<std::size_t>(state.range(0));
  const auto invoker = fan_out_invoker(elements);
  for (auto _ : state) {
    state.PauseTiming();
    DagGraph graph = fan_out_graph();
    state.ResumeTiming();
    if (!run_once(std::move(graph), 1024, invoker)) state.SkipWithError("the run did not complete");
  }
  state.counters["per_instance"] = benchmark::Counter(
      static_cast<double>(elements), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FanOutMemory(benchmark::State& state) {
  const auto elements = static_cast<std::size_t>(state.range(0));
  const auto invoker = fan_out_invoker(elements);
  std::int64_t peak = 0;
  for (auto _ : state) {
    const std::int64_t before = quelmo_bench::begin_heap_count();
    if (!run_once(fan_out_graph(), 1024, invoker)) state.SkipWithError("the run did not complete");
    peak = std::max(peak, quelmo_bench::end_heap_count() - before);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["heap_KiB_per_instance"] = static_cast<double>(peak) / 1024.0 / static_cast<double>(elements);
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
    const std::int64_t before = quelmo_bench::begin_heap_count();
    if (!run_once(Build(size), 1024, invoker)) state.SkipWithError("the run did not complete");
    peak = std::max(peak, quelmo_bench::end_heap_count() - before);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void BM_Chain(benchmark::State& state) { BM_Run<chain, 0>(state); }
void BM_Diamond(benchmark::State& state) { BM_Run<diamond, 2>(state); }
void BM_ChainMemory(benchmark::State& state) { BM_Memory<chain>(state); }
void BM_DiamondMemory(benchmark::State& state) { BM_Memory<diamond>(state); }

QUELMO_BENCHMARK(BM_Chain)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_Diamond)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_ChainMemory)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_DiamondMemory)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);
// The memory runs come first: they grow the heap that the timed runs then find in place.
QUELMO_BENCHMARK(BM_FanOutMemory)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
QUELMO_BENCHMARK(BM_FanOut)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace executor_bench
