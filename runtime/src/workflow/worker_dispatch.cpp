#include "agent_runtime/workflow/worker_dispatch.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/schema/policy_enforcement.hpp"
#include "agent_proto/schema/schema_checks.hpp"
#include "agent_runtime/permissions/check_arguments.hpp"
#include "agent_runtime/server/runtime_server.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

using DispatchResult = std::expected<Json, FrameworkError>;

// The worker's declared output policies, each named after the worker.
agent_proto::ValidationPolicyMap declared_policies(const agent_proto::WorkerDeclaration& declaration) {
  agent_proto::ValidationPolicyMap policies;
  if (!declaration.validation_policies) return policies;
  const std::string layer = "worker:" + declaration.name;
  for (const auto& [field, policy] : *declaration.validation_policies) {
    policies.emplace(field, agent_proto::ResolvedValidationPolicy{policy, layer});
  }
  return policies;
}

}  // namespace

agent_async::Task<DispatchResult> dispatch_worker_checked_scoped(std::shared_ptr<const server::RuntimeServer> server,
                                                                 std::string worker, Json input,
                                                                 std::optional<std::string> run_id) {
  // Every attempt is counted, also one that a later step refuses.
  server->metrics().record_worker_dispatch(worker);
  const registry::Registry& registry = server->registry();

  if (auto declaration = registry.get_worker(worker)) {
    auto violations = agent_proto::schema::validate_value(input, declaration->input_schema, server->worker_validators());
    if (!violations) co_return std::unexpected(std::move(violations).error());
    if (!violations->empty()) {
      co_return std::unexpected(FrameworkError::validation_failed(worker, "dispatch", std::move(*violations)));
    }
  }

  if (auto permissions = registry.permissions_for_worker(worker)) {
    auto allowed = permissions::check_arguments(input, *permissions, FrameworkErrorCode::WorkerPermissionDenied,
                                                "worker." + worker);
    if (!allowed) co_return std::unexpected(std::move(allowed).error());
  }

  // The permit is held until this coroutine returns, whatever the outcome, and given back when
  // the call is abandoned (its frame is destroyed or its wait cancelled).
  std::optional<agent_async::Semaphore::Permit> permit;
  if (auto semaphore = registry.worker_semaphore(worker)) {
    permit = co_await semaphore->acquire();
    if (!permit) {
      co_return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "Response channel closed unexpectedly"));
    }
  }

  auto provider = registry.get_worker_provider(worker);
  if (!provider) {
    co_return std::unexpected(
        FrameworkError(FrameworkErrorCode::WorkerNotFound, "Worker '" + worker + "' not found in registry"));
  }

  const bool in_run = run_id.has_value();
  auto output = co_await server->router().dispatch_worker_scoped(std::move(*provider), worker, std::move(input),
                                                                 std::move(run_id));
  if (!output || in_run) co_return output;

  // A call outside a run gets the worker's output policies here; inside a run the executor
  // applies the node's own policies.
  if (auto declaration = registry.get_worker(worker)) {
    auto enforced = agent_proto::schema::enforce_validation_policies(*output, declaration->output_schema,
                                                                     declared_policies(*declaration));
    if (!enforced) {
      co_return std::unexpected(FrameworkError::policy_validation_failed(worker, "output", std::move(enforced).error()));
    }
  }
  co_return output;
}

agent_dag::execution::WorkerInvoker make_worker_invoker(std::shared_ptr<const server::RuntimeServer> server,
                                                        std::string run_id) {
  return [server = std::move(server), run_id = std::move(run_id)](std::string worker, Json input) {
    return dispatch_worker_checked_scoped(server, std::move(worker), std::move(input), run_id);
  };
}

}  // namespace agent_runtime::workflow
