#include "agent_runtime/workflow/run_execution.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/active_run.hpp"
#include "agent_runtime/workflow/live_dag_table.hpp"
#include "agent_runtime/workflow/preparation.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::Json;

using RunAnswer = std::expected<Json, FrameworkError>;

Json result_object(const agent_dag::execution::DagResult& result) { return agent_proto::encoding::to_json(result); }

namespace {

// A run that was refused before it started.
agent_async::Task<RunAnswer> refused_run(FrameworkError error) { co_return std::unexpected(std::move(error)); }

}  // namespace

agent_async::Task<RunAnswer> run_prepared_execution(std::shared_ptr<const server::RuntimeServer> server,
                                                    std::string run_id, std::string org_id,
                                                    PreparedExecution prepared) {
  // Registering needs no coroutine: the task is the registered run's own, with nothing of this
  // step held while the run waits.
  auto guard = register_live_dag(server->live_dags(), std::move(run_id), std::move(org_id));
  if (!guard) return refused_run(std::move(guard).error());
  return run_registered_execution(std::move(server), std::move(*guard), std::move(prepared));
}

namespace {

// What a registered run holds until it ends: its place in the live-run table and its count in
// the active-run counter. The count is lowered before the table entry goes.
struct RegisteredRun {
  RegisteredRun(std::shared_ptr<const server::RuntimeServer> running_on, LiveDagGuard live)
      : server(std::move(running_on)), guard(std::move(live)), active(server->active_dag_count()) {}

  std::shared_ptr<const server::RuntimeServer> server;
  LiveDagGuard guard;
  ActiveRun active;
};

}  // namespace

agent_async::Task<RunAnswer> run_registered_execution(std::shared_ptr<const server::RuntimeServer> server,
                                                      LiveDagGuard guard, PreparedExecution prepared) {
  // Nobody reads the events of this run: a closed receiver makes the executor drop them instead
  // of waiting for room.
  { auto discarded = std::move(prepared.events); }
  agent_dag::execution::DagExecutor executor = std::move(prepared.executor).with_cancel_token(guard.cancel());
  // No coroutine of this step: the task is the run's own, which holds the registration until the
  // run ends and answers the result object.
  auto registered = std::make_shared<RegisteredRun>(std::move(server), std::move(guard));
  return executor.execute_json(std::move(prepared.invoker), std::move(registered));
}

agent_async::Task<RunAnswer> run_workflow_with_options_and_id(std::shared_ptr<const server::RuntimeServer> server,
                                                              std::vector<std::string> workers, Json input,
                                                              DagRunOptions options,
                                                              std::optional<std::string> requested, std::string org_id) {
  auto run_id = resolve_run_dag_id(*server->live_dags(), requested);
  if (!run_id) co_return std::unexpected(std::move(run_id).error());
  auto prepared = prepare_workflow_execution(server, *run_id, workers, std::move(input), options);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  co_return co_await run_prepared_execution(std::move(server), std::move(*run_id), std::move(org_id),
                                            std::move(*prepared));
}

agent_async::Task<RunAnswer> run_workflow_target_with_options_and_id(std::shared_ptr<const server::RuntimeServer> server,
                                                                     std::string target, Json input,
                                                                     DagRunOptions options,
                                                                     std::optional<std::string> requested,
                                                                     std::string org_id) {
  auto run_id = resolve_run_dag_id(*server->live_dags(), requested);
  if (!run_id) co_return std::unexpected(std::move(run_id).error());
  auto prepared = prepare_workflow_execution_from_target(server, *run_id, target, std::move(input), options);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());
  co_return co_await run_prepared_execution(std::move(server), std::move(*run_id), std::move(org_id),
                                            std::move(*prepared));
}

}  // namespace agent_runtime::workflow
