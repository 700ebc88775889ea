#include "agent_runtime/server/auto_resume_sweep.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "agent_async/semaphore.hpp"
#include "agent_proto/text/case.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/workflow/resume.hpp"

namespace agent_runtime::server {

namespace {

using agent_storage::dag_runs::DagRunStatus;

// One resumed run, holding its permit until the run has ended.
agent_async::Task<void> resume_one(std::shared_ptr<const RuntimeServer> server, std::string run_id,
                                   agent_async::Semaphore::Permit permit) {
  agent_proto::Json params = agent_proto::Json::object();
  params["run_id"] = run_id;
  auto resumed = co_await workflow::handle_workflow_resume(std::move(server), std::move(params), std::nullopt);
  if (!resumed) spdlog::warn("auto-resume sweep run failed run_id={} error={}", run_id, resumed.error().text());
  static_cast<void>(permit);
}

}  // namespace

bool auto_resume_wanted(const config::RuntimeConfig& config) {
  return config.durability.enabled && agent_proto::text::lower_ascii(config.durability.auto_resume_on_start) == "true";
}

agent_async::Task<void> run_auto_resume_sweep(std::shared_ptr<const RuntimeServer> server) {
  std::shared_ptr<agent_storage::Storage> store = server->dag_durability_storage();
  if (!store) co_return;
  agent_async::Semaphore permits(std::max<std::size_t>(server->config().dag.max_parallel_nodes, 1));
  std::vector<DagRunStatus> unfinished{DagRunStatus::Accepted, DagRunStatus::Running};
  auto runs = co_await store->list_dag_runs(std::nullopt, std::move(unfinished), kAutoResumeListLimit);
  if (!runs) {
    spdlog::warn("auto-resume sweep list_dag_runs failed error={}", runs.error().text());
    co_return;
  }
  if (!runs->empty()) spdlog::info("auto-resume sweep dispatching durable runs from journal count={}", runs->size());
  const auto executor = co_await boost::asio::this_coro::executor;
  for (auto& run : *runs) {
    auto permit = co_await permits.acquire();
    if (!permit) co_return;
    boost::asio::co_spawn(executor, resume_one(server, std::move(run.run_id), std::move(*permit)),
                          boost::asio::detached);
  }
}

}  // namespace agent_runtime::server
