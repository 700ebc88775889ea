// Speed of the workflow graph model on graphs of 100 and 1000 workers: deriving the graph from a
// worker list (three bindings per worker: a layered graph where each worker reads two of the
// previous layer), its topological order, static validation, the closure of a team of ten nested
// teams of ten workers, and the four renderings. Submission and team visualisation pay derivation,
// closure and validation once per run or request.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_dag/closure/compute_closure.hpp"
#include "agent_dag/closure/in_memory_registry_view.hpp"
#include "agent_dag/derive/derive_dag.hpp"
#include "agent_dag/graph/topological_order.hpp"
#include "agent_dag/validate/validate_dag.hpp"
#include "agent_dag/viz/dot.hpp"
#include "agent_dag/viz/graph_json.hpp"
#include "agent_dag/viz/mermaid.hpp"
#include "agent_dag/viz/text_tree.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "support/registration.hpp"

namespace graph_bench {
namespace {

using agent_proto::Binding;
using agent_proto::Json;
using agent_proto::WorkerDeclaration;

constexpr int kLayerWidth = 10;

Json read(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  return value ? std::move(*value) : Json();
}

// Built by appending: GCC 12 warns falsely about a literal + std::to_string at -O2.
std::string numbered(std::string_view prefix, int index) {
  std::string name(prefix);
  name += std::to_string(index);
  return name;
}

std::string worker_name(int index) { return numbered("w", index); }

// Workers in layers of ten; each worker past the first layer reads the fields "a" and "b" of two
// workers of the layer before and its "q" from the workflow input.
std::vector<WorkerDeclaration> layered_workers(int count) {
  const Json schema = read(R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"},
                                "q":{"type":"string"}},"required":["a"]})");
  std::vector<WorkerDeclaration> workers;
  for (int i = 0; i < count; ++i) {
    WorkerDeclaration worker;
    worker.name = worker_name(i);
    worker.input_schema = schema;
    worker.output_schema = schema;
    worker.bindings.emplace("q", Binding(std::string("input(\"q\")")));
    if (i >= kLayerWidth) {
      const int layer_start = (i / kLayerWidth - 1) * kLayerWidth;
      worker.bindings.emplace("a", Binding(worker_name(layer_start + i % kLayerWidth) + ".a"));
      worker.bindings.emplace("b", Binding(worker_name(layer_start + (i + 1) % kLayerWidth) + ".b"));
    }
    workers.push_back(std::move(worker));
  }
  return workers;
}

agent_dag::graph::DagGraph layered_graph(int count) {
  auto graph = agent_dag::derive::derive_dag_with(layered_workers(count), {}, {}, {});
  return graph ? std::move(*graph) : agent_dag::graph::DagGraph();
}

void BM_DeriveLayered(benchmark::State& state) {
  const auto workers = layered_workers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto graph = agent_dag::derive::derive_dag_with(workers, {}, {}, {});
    benchmark::DoNotOptimize(graph);
  }
}
QUELMO_BENCHMARK(BM_DeriveLayered)->Arg(100)->Arg(1000);

void BM_TopologicalOrder(benchmark::State& state) {
  const auto graph = layered_graph(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto order = agent_dag::graph::topological_order(graph);
    benchmark::DoNotOptimize(order);
  }
}
QUELMO_BENCHMARK(BM_TopologicalOrder)->Arg(100)->Arg(1000);

void BM_ValidateDag(benchmark::State& state) {
  const auto graph = layered_graph(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto report = agent_dag::validate::validate_dag(graph);
    benchmark::DoNotOptimize(report);
  }
}
QUELMO_BENCHMARK(BM_ValidateDag)->Arg(100)->Arg(1000);

// Team "root" lists ten nested teams; each lists the same ten workers, each worker but the first
// reading the one before it: 100 instances with scoped ids and rewritten bindings.
void BM_ComputeClosureNestedTeams(benchmark::State& state) {
  agent_dag::closure::InMemoryRegistryView view;
  agent_proto::TeamDeclaration root;
  root.name = "root";
  for (int t = 0; t < 10; ++t) {
    agent_proto::TeamDeclaration team;
    team.name = numbered("team", t);
    for (int w = 0; w < 10; ++w) team.nodes.emplace_back(worker_name(w));
    root.nodes.emplace_back(agent_proto::node_ref::Team{numbered("m", t), team.name});
    view.add_team(std::move(team));
  }
  view.add_team(std::move(root));
  for (int w = 0; w < 10; ++w) {
    WorkerDeclaration worker;
    worker.name = worker_name(w);
    if (w > 0) worker.bindings.emplace("a", Binding(worker_name(w - 1) + ".a"));
    view.add_worker(std::move(worker));
  }
  for (auto _ : state) {
    auto closure = agent_dag::closure::compute_closure(view, agent_dag::closure::ClosureTarget::team("root"));
    benchmark::DoNotOptimize(closure);
  }
}
QUELMO_BENCHMARK(BM_ComputeClosureNestedTeams);

void BM_ToMermaid(benchmark::State& state) {
  const auto graph = layered_graph(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(agent_dag::viz::to_mermaid(graph));
}
QUELMO_BENCHMARK(BM_ToMermaid)->Arg(1000);

void BM_ToDot(benchmark::State& state) {
  const auto graph = layered_graph(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(agent_dag::viz::to_dot(graph));
}
QUELMO_BENCHMARK(BM_ToDot)->Arg(1000);

void BM_ToGraphJson(benchmark::State& state) {
  const auto graph = layered_graph(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(agent_dag::viz::to_graph_json(graph));
}
QUELMO_BENCHMARK(BM_ToGraphJson)->Arg(1000);

// The text tree draws a node once per path to it; a layered graph has exponentially many paths,
// so the tree is measured on 100 workers in a chain.
void BM_PrintGraphChain(benchmark::State& state) {
  std::vector<WorkerDeclaration> workers;
  for (int i = 0; i < 100; ++i) {
    WorkerDeclaration worker;
    worker.name = worker_name(i);
    if (i > 0) worker.bindings.emplace("a", Binding(worker_name(i - 1) + ".a"));
    workers.push_back(std::move(worker));
  }
  auto graph = agent_dag::derive::derive_dag_with(workers, {}, {}, {});
  if (!graph) {
    state.SkipWithError("derivation failed");
    return;
  }
  for (auto _ : state) {
    std::string out;
    agent_dag::viz::StringSink sink(out);
    auto printed = agent_dag::viz::print_graph(*graph, sink);
    benchmark::DoNotOptimize(printed);
  }
}
QUELMO_BENCHMARK(BM_PrintGraphChain);

}  // namespace
}  // namespace graph_bench
