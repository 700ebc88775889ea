/*
 * Compiles worker declarations into one record per worker holding the compiled schemas, the
 * declaration digest and whether compiling is costly. The async variant compiles inline when the
 * whole list is cheap and otherwise runs the compilation on a blocking pool, keeping costly schema
 * work off the caller's executor.
 */
#include "agent_runtime/registry/compiled_worker.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/schema/validator.hpp"
#include "agent_runtime/registry/registry.hpp"

namespace agent_runtime::registry {

std::vector<CompiledWorker> compile_workers(const std::vector<agent_proto::WorkerDeclaration>& workers) {
  std::vector<CompiledWorker> compiled;
  compiled.reserve(workers.size());
  for (const auto& worker : workers) {
    compiled.push_back(CompiledWorker{
        agent_proto::schema::compile_declared_schemas(worker.input_schema, worker.output_schema),
        Registry::declaration_digest(worker), costly_to_compile(std::span(&worker, 1))});
  }
  return compiled;
}

bool costly_to_compile(std::span<const agent_proto::WorkerDeclaration> workers) {
  constexpr std::size_t kBound = agent_proto::schema::kCostlySchemaValues;
  std::size_t cost = 0;
  for (const auto& worker : workers) {
    for (const agent_proto::Json* schema : {&worker.input_schema, &worker.output_schema}) {
      // Each schema is costed against only the budget still left, and the loop returns true as
      // soon as the sum passes the bound, without costing the remaining schemas.
      cost += agent_proto::schema::compile_cost(*schema, kBound - cost);
      if (cost > kBound) return true;
    }
  }
  return false;
}

agent_async::Task<std::vector<CompiledWorker>> compile_workers_on(
    std::shared_ptr<agent_async::BlockingPool> pool, const std::vector<agent_proto::WorkerDeclaration>& workers) {
  if (!costly_to_compile(workers)) co_return compile_workers(workers);
  std::vector<CompiledWorker> compiled;
  std::function<void()> compile = [&compiled, &workers] { compiled = compile_workers(workers); };
  co_await pool->run(std::move(compile));
  co_return compiled;
}

}  // namespace agent_runtime::registry
