#pragma once

// Whole workflow runs for the benchmarks: graphs of no-op nodes (a chain, where each node waits
// for the one before) and one run of a graph to its end on a private io_context driven by the
// calling thread, its events drained as they come, with a run journal when one is given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_async/bounded_queue.hpp"
#include "agent_async/log_completion.hpp"
#include "agent_dag/execution/dag_executor.hpp"
#include "agent_dag/graph/dag_graph.hpp"
#include "agent_dag/journal/run_journal.hpp"

namespace quelmo_bench {

inline agent_dag::graph::DagNodeInfo noop_node(std::string name) {
  agent_dag::graph::DagNodeInfo node;
  node.worker_name = "noop";
  node.name = std::move(name);
  node.input_schema = agent_proto::Json::object();
  node.output_schema = agent_proto::Json::object();
  return node;
}

inline void add(agent_dag::graph::DagGraph& graph, std::string name) {
  if (!graph.add_node(noop_node(std::move(name)))) std::abort();
}

inline void link(agent_dag::graph::DagGraph& graph, const std::string& from, const std::string& to) {
  if (!graph.add_edge(from, to, agent_dag::graph::DagEdgeInfo{})) std::abort();
}

// n0 -> n1 -> ... -> n(nodes-1).
inline agent_dag::graph::DagGraph chain(std::size_t nodes) {
  agent_dag::graph::DagGraph graph;
  for (std::size_t i = 0; i < nodes; ++i) add(graph, "n" + std::to_string(i));
  for (std::size_t i = 1; i < nodes; ++i) link(graph, "n" + std::to_string(i - 1), "n" + std::to_string(i));
  return graph;
}

// A worker that returns an empty object at once.
inline std::shared_ptr<const agent_dag::execution::WorkerInvoker> noop_invoker() {
  using agent_dag::execution::WorkerResult;
  return std::make_shared<const agent_dag::execution::WorkerInvoker>(
      [](std::string, agent_proto::Json) -> agent_async::Task<WorkerResult> { co_return agent_proto::Json::object(); });
}

// One whole run of `graph` as `run_id` (the executor's own when empty), with `journal` when not
// null. Returns false when it did not complete.
inline bool run_once(agent_dag::graph::DagGraph graph, std::uint32_t max_parallel,
                     const std::shared_ptr<const agent_dag::execution::WorkerInvoker>& invoker,
                     std::shared_ptr<agent_dag::journal::RunJournal> journal = nullptr, std::string run_id = {}) {
  namespace asio = boost::asio;
  using agent_dag::execution::DagEvent;
  asio::io_context io;
  auto queue = agent_async::make_bounded_queue<DagEvent>(1024);
  if (!queue) std::abort();
  bool completed = false;
  auto executor = std::make_unique<agent_dag::execution::DagExecutor>(
      std::move(graph), agent_proto::Json::object(), max_parallel, agent_proto::BudgetLimit{}, std::move(queue->first));
  if (!run_id.empty()) executor->dag_id = std::move(run_id);
  if (journal) executor = std::make_unique<agent_dag::execution::DagExecutor>(std::move(*executor).with_journal(journal));
  auto receiver = std::move(queue->second);
  asio::co_spawn(
      io,
      [&]() -> agent_async::Task<void> {
        auto result = co_await executor->execute(invoker);
        completed = result && result->status == agent_proto::DagStatus::completed;
        executor.reset();
      },
      agent_async::LogCompletion{"bench run"});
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
      agent_async::LogCompletion{"bench reader"});
  io.run();
  return completed;
}

}  // namespace quelmo_bench
