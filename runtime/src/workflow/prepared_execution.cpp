/*
 * Builds a ready-to-run DAG executor for one run, together with its worker invoker and the
 * receiving end of its event queue. The first overload sets the requested skip policies on a
 * graph, freezes it with its schemas into a shared layout, and passes that layout to the second
 * overload. The second wires the executor from the server's configuration, budget tracker, worker
 * caller and CPU pool. Nothing runs here; the caller starts the executor later.
 */
#include "agent_runtime/workflow/prepared_execution.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/worker_dispatch.hpp"
#include "workflow/log_target.hpp"

namespace agent_runtime::workflow {

using agent_dag::execution::DagEvent;
using agent_dag::execution::DagExecutor;

namespace {

// Lines are written by the log's own thread: the one logged right before `std::abort` is flushed
// first, for at most this long.
constexpr std::chrono::seconds kLogFlushBeforeAbort{2};

// Serves as the executor's cost source: each call asks the server's budget tracker for the usage
// recorded under the given run id, holding the tracker in a local across the await.
agent_async::Task<agent_proto::UsageStats> run_usage(std::shared_ptr<const server::RuntimeServer> server,
                                                     std::string run_id) {
  budget::BudgetTracker budget = server->budget();
  co_return co_await budget.dag_usage(std::move(run_id));
}

}  // namespace

PreparedExecution finalize_workflow_execution(std::shared_ptr<const server::RuntimeServer> server, std::string run_id,
                                              agent_dag::graph::DagGraph graph,
                                              agent_dag::execution::DeclaredSchemaMap schemas, agent_proto::Json input,
                                              const DagRunOptions& options) {
  // Skip policies must be set before the graph moves into the const layout, because the layout
  // overload never applies them; callers that pass a layout must supply a graph that already
  // carries them.
  for (const auto& [node, policy] : options.skip_policies) graph.set_node_skip_policy(node, policy);
  return finalize_workflow_execution(
      std::move(server), std::move(run_id),
      std::make_shared<const agent_dag::execution::RunLayout>(std::move(graph), std::move(schemas)), std::move(input),
      options);
}

PreparedExecution finalize_workflow_execution(std::shared_ptr<const server::RuntimeServer> server, std::string run_id,
                                              std::shared_ptr<const agent_dag::execution::RunLayout> layout,
                                              agent_proto::Json input, const DagRunOptions& options) {
  auto invoker = std::make_shared<const agent_dag::execution::WorkerInvoker>(make_worker_invoker(server, run_id, options.unchecked_input));

  // A queue that cannot be created is fatal: the error is logged, the log gets up to two seconds
  // to flush, and the process aborts.
  auto queue = agent_async::make_bounded_queue<DagEvent>(kRunEventQueueCapacity);
  if (!queue) {
    agent_log::error(kWorkflowLogTarget, queue.error());
    static_cast<void>(agent_log::flush(kLogFlushBeforeAbort));
    std::abort();
  }

  const config::RuntimeConfig& config = server->config();
  // An explicit per-run limit wins over the configured default; with no max_parallel and a
  // configured 8, the executor gets 8.
  const std::uint32_t max_parallel = options.max_parallel.value_or(config.dag.max_parallel_nodes);
  DagExecutor executor(std::move(layout), std::move(input), max_parallel, agent_proto::BudgetLimit{},
                       std::move(queue->first));
  executor.dag_id = run_id;
  executor.parent_span = options.parent_span;
  // The source holds only the server, so that it is kept in the function wrapper itself.
  executor = std::move(executor).with_cost_source(
      [server](std::string id) { return run_usage(server, std::move(id)); });
  executor = std::move(executor).with_worker_caller(
      std::make_shared<const agent_dag::execution::WorkerCaller>(make_worker_caller(server, run_id, options.unchecked_input)));
  executor = std::move(executor).with_preparation_pool(server->cpu());
  executor.idle_tick_ms = config.dag.scheduler_idle_tick_ms;
  executor.dag_timeout_ms = options.dag_timeout_ms;
  // The executor keeps the queue's sending end, and the receiving end is returned so the caller
  // decides whether events are read.
  return PreparedExecution{std::move(executor), std::move(invoker), std::move(queue->second)};
}

}  // namespace agent_runtime::workflow
