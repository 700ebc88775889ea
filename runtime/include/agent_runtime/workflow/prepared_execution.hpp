#pragma once

// A workflow run ready to execute: the configured executor, the worker invoker through which its
// nodes call their workers, and the receiving side of its event queue (1024 events). Finalisation
// builds it from a prepared graph and the run's options; running it is `run_prepared_execution`
// (run_execution.hpp), or the streamed-run path, which forwards the events itself.

#include <memory>
#include <string>

#include "agent_async/bounded_queue.hpp"
#include "agent_dag/execution/dag_event.hpp"
#include "agent_dag/execution/dag_executor.hpp"
#include "agent_dag/execution/run_layout.hpp"
#include "agent_dag/execution/worker_invoker.hpp"
#include "agent_dag/graph/dag_graph.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/workflow/run_request.hpp"

namespace agent_runtime::server {
class RuntimeServer;
}

namespace agent_runtime::workflow {

// The capacity of a run's event queue.
inline constexpr std::size_t kRunEventQueueCapacity = 1024;

struct PreparedExecution {
  agent_dag::execution::DagExecutor executor;
  std::shared_ptr<const agent_dag::execution::WorkerInvoker> invoker;
  agent_async::QueueReceiver<agent_dag::execution::DagEvent> events;
};

// The prepared execution of `graph` with `input` for the run `run_id`, whose nodes' declared
// schemas are compiled in `schemas` (by node name), in this order: the
// options' skip policies set on the nodes they name (other names ignored); the invoker of the
// run (worker dispatch with the run id); an event queue of 1024; the executor with the options'
// "max_parallel" or else `dag.max_parallel_nodes`, the run id, the budget tracker's usage of the
// run as its cost source, `dag.scheduler_idle_tick_ms` as idle tick, the options'
// "dag_timeout_ms" and their parent span; the server's CPU pool as the executor's preparation
// pool, where a layout with large schemas is worked out. No journal: only a run whose submission
// row was written gets one (durable_submission.hpp). Cannot fail: an event queue that cannot be
// allocated ends the process as any allocation failure does. `server` must not be null.
[[nodiscard]] PreparedExecution finalize_workflow_execution(std::shared_ptr<const server::RuntimeServer> server,
                                                            std::string run_id, agent_dag::graph::DagGraph graph,
                                                            agent_dag::execution::DeclaredSchemaMap schemas,
                                                            agent_proto::Json input, const DagRunOptions& options);

// As above for a graph shared with other runs through `layout`, whose graph is taken as it is:
// the options' skip policies must be in it already (only its executor's settings are read from
// `options`). `server` and `layout` must not be null.
[[nodiscard]] PreparedExecution finalize_workflow_execution(std::shared_ptr<const server::RuntimeServer> server,
                                                            std::string run_id,
                                                            std::shared_ptr<const agent_dag::execution::RunLayout> layout,
                                                            agent_proto::Json input, const DagRunOptions& options);

}  // namespace agent_runtime::workflow
