#include "agent_runtime/workflow/worker_dispatch.hpp"

#include <functional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/semaphore.hpp"
#include "agent_proto/codec/large_frame.hpp"
#include "agent_proto/schema/policy_enforcement.hpp"
#include "agent_proto/schema/declared_schemas.hpp"
#include "agent_proto/schema/validator.hpp"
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

// A call that failed before anything was sent.
agent_async::Task<DispatchResult> failed_dispatch(FrameworkError error) { co_return std::unexpected(std::move(error)); }

FrameworkError worker_not_found(const std::string& worker) {
  return FrameworkError(FrameworkErrorCode::WorkerNotFound, "Worker '" + worker + "' not found in registry");
}

// The input of a call to `worker` against the worker's input schema as it was compiled at
// registration (none: no schema), then against its extension's permissions: the first failure.
std::optional<FrameworkError> input_failure(const std::string& worker, const Json& input,
                                            std::span<const permissions::UncheckedMember> unchecked,
                                            const agent_proto::schema::DeclaredSchemas* schemas,
                                            const agent_proto::Permissions& permissions) {
  if (schemas != nullptr) {
    auto violations = schemas->input.validate(input);
    if (!violations.empty()) return FrameworkError::validation_failed(worker, "dispatch", std::move(violations));
  }
  auto allowed = permissions::check_arguments(input, permissions, FrameworkErrorCode::WorkerPermissionDenied,
                                              "worker." + worker, unchecked);
  if (!allowed) return std::move(allowed).error();
  return std::nullopt;
}

// The checks that come before the call (`input_failure`), made in one registry look-up where the
// registry keeps the worker's compiled schemas and its extension's permissions (neither is copied;
// nothing is compiled or compared). The first failure, or the handle of the worker's owner as that
// look-up found it (none for a worker not registered).
std::expected<std::optional<std::string>, FrameworkError> check_input(const server::RuntimeServer& server,
                                                                     const std::string& worker, const Json& input,
                                                                     const UncheckedInput& unchecked) {
  // What the reader needs, behind one reference, so that the reader fits in its function
  // wrapper without an allocation.
  struct Check {
    const std::string& worker;
    const Json& input;
    std::span<const permissions::UncheckedMember> unchecked;
    std::optional<FrameworkError> failure;
  };
  Check check{worker, input, {}, std::nullopt};
  if (unchecked) check.unchecked = *unchecked;
  auto owner = server.registry().read_worker(
      worker, [&check](const agent_proto::WorkerDeclaration*, const agent_proto::Permissions& permissions,
                       const agent_proto::schema::DeclaredSchemas* schemas) {
        check.failure = input_failure(check.worker, check.input, check.unchecked, schemas, permissions);
      });
  if (check.failure) return std::unexpected(std::move(*check.failure));
  return owner;
}

// The output of a call outside a run after the worker's declared output policies, or their
// failure; inside a run the executor applies the node's own policies. The output schema is the
// one compiled at registration: neither it nor the declaration is copied or compiled here.
DispatchResult with_output_policies(const registry::Registry& registry, const std::string& worker, Json output) {
  std::optional<agent_proto::schema::Validator> schema;
  agent_proto::ValidationPolicyMap policies;
  static_cast<void>(registry.read_worker(
      worker, [&schema, &policies](const agent_proto::WorkerDeclaration* declaration, const agent_proto::Permissions&,
                                   const agent_proto::schema::DeclaredSchemas* schemas) {
        if (declaration == nullptr || schemas == nullptr) return;
        schema = schemas->output;
        policies = declared_policies(*declaration);
      }));
  if (!schema) return output;
  auto enforced = agent_proto::schema::enforce_validation_policies(output, schema->schema(), policies, *schema);
  if (!enforced) return std::unexpected(FrameworkError::policy_validation_failed(worker, "output", std::move(enforced).error()));
  return output;
}

// The call from the permit on, for a call that must wait for a permit or that belongs to no
// run: waits for a permit of `semaphore` (none: no limit), sends, and outside a run applies the
// worker's output policies.
agent_async::Task<DispatchResult> call_checked_worker(std::shared_ptr<const server::RuntimeServer> server,
                                                      std::string worker, Json input, std::optional<std::string> run_id,
                                                      std::shared_ptr<agent_async::Semaphore> semaphore) {
  // The permit is held until this coroutine returns, whatever the outcome, and given back when
  // the call is abandoned (its frame is destroyed or its wait cancelled).
  std::optional<agent_async::Semaphore::Permit> permit;
  if (semaphore) {
    permit = co_await semaphore->acquire();
    if (!permit) {
      co_return std::unexpected(FrameworkError(FrameworkErrorCode::InternalError, "Response channel closed unexpectedly"));
    }
  }
  // The owner is looked up again here, not taken from the checks: the wait for the permit can
  // outlast the extension that owned the worker then.
  auto provider = server->registry().get_worker_provider(worker);
  if (!provider) co_return std::unexpected(worker_not_found(worker));
  const bool in_run = run_id.has_value();
  auto output = co_await server->router().dispatch_worker_scoped(std::move(*provider), worker, std::move(input),
                                                                 std::move(run_id));
  if (!output || in_run) co_return output;
  co_return with_output_policies(server->registry(), worker, std::move(*output));
}

// A call that passed its checks and may be sent at once: the extension to send it to and what is
// held until its reply (its permit), beside the call itself.
struct SendableCall {
  std::string owner;
  std::string worker;
  Json input;
  std::optional<std::string> run_id;
  std::shared_ptr<void> held;
};

// A call of a run whose input is large: its checks, which walk the whole input, run on the CPU
// pool, and the call then goes on as one that waits for its permit.
agent_async::Task<DispatchResult> check_on_pool_then_call(std::shared_ptr<const server::RuntimeServer> server,
                                                          std::string worker, Json input,
                                                          std::optional<std::string> run_id, UncheckedInput unchecked) {
  // The schemas and permissions are copied out of the registry (the schemas share their compiled
  // documents), so that no registry lock is held while the input is checked. A worker not found
  // is checked against nothing: the call then fails as any call of it does.
  std::optional<agent_proto::schema::DeclaredSchemas> schemas;
  std::optional<agent_proto::Permissions> permissions;
  static_cast<void>(server->registry().read_worker(
      worker, [&schemas, &permissions](const agent_proto::WorkerDeclaration*, const agent_proto::Permissions& declared,
                                       const agent_proto::schema::DeclaredSchemas* compiled) {
        if (compiled != nullptr) schemas = *compiled;
        permissions = declared;
      }));
  std::optional<FrameworkError> failure;
  std::function<void()> check = [&] {
    if (!permissions) return;
    std::span<const permissions::UncheckedMember> skipped;
    if (unchecked) skipped = *unchecked;
    failure = input_failure(worker, input, skipped, schemas ? &*schemas : nullptr, *permissions);
  };
  co_await server->cpu()->run(std::move(check));
  if (failure) co_return std::unexpected(std::move(*failure));
  auto semaphore = server->registry().worker_semaphore(worker);
  co_return co_await call_checked_worker(std::move(server), std::move(worker), std::move(input), std::move(run_id),
                                         std::move(semaphore));
}

// Counts and checks a call, and takes its permit when one is free at once: the call as it is to be
// sent, or the task the call is instead (a check failed; or the call must wait for a permit, or
// belongs to no run, and goes on in `call_checked_worker`).
// A call of a run whose input is large is checked on the CPU pool (`check_on_pool_then_call`).
std::variant<SendableCall, agent_async::Task<DispatchResult>> admit_call(
    std::shared_ptr<const server::RuntimeServer> server, std::string worker, Json input,
    std::optional<std::string> run_id, const UncheckedInput& unchecked) {
  // Every attempt is counted, also one that a later step refuses.
  server->metrics().record_worker_dispatch(worker);
  // Outside a run the checks stay here, so that calls a connection sends reach the worker in the
  // order sent.
  if (run_id && agent_proto::codec::is_large_value(input)) {
    return check_on_pool_then_call(std::move(server), std::move(worker), std::move(input), std::move(run_id), unchecked);
  }
  auto owner = check_input(*server, worker, input, unchecked);
  if (!owner) return failed_dispatch(std::move(owner).error());
  auto semaphore = server->registry().worker_semaphore(worker);
  // A call of a run that gets its permit at once needs nothing after the reply: its task is the
  // router's own wait, which keeps the permit, with no coroutine of this step held while the
  // extension works.
  std::optional<agent_async::Semaphore::Permit> permit;
  if (semaphore && run_id) permit = semaphore->try_acquire();
  if (!run_id || (semaphore && !permit)) {
    return call_checked_worker(std::move(server), std::move(worker), std::move(input), std::move(run_id),
                               std::move(semaphore));
  }
  std::shared_ptr<void> held;
  if (permit) held = std::make_shared<agent_async::Semaphore::Permit>(std::move(*permit));
  if (!*owner) return failed_dispatch(worker_not_found(worker));
  return SendableCall{std::move(**owner), std::move(worker), std::move(input), std::move(run_id), std::move(held)};
}

}  // namespace

namespace {

// `dispatch_worker_checked_scoped` with a permission check that skips `unchecked`.
agent_async::Task<DispatchResult> dispatch_checked(std::shared_ptr<const server::RuntimeServer> server,
                                                   std::string worker, Json input, std::optional<std::string> run_id,
                                                   const UncheckedInput& unchecked) {
  auto admitted = admit_call(server, std::move(worker), std::move(input), std::move(run_id), unchecked);
  if (auto* task = std::get_if<agent_async::Task<DispatchResult>>(&admitted)) return std::move(*task);
  SendableCall& call = std::get<SendableCall>(admitted);
  return server->router().dispatch_worker_scoped(std::move(call.owner), std::move(call.worker), std::move(call.input),
                                                 std::move(call.run_id), std::move(call.held));
}

}  // namespace

agent_async::Task<DispatchResult> dispatch_worker_checked_scoped(std::shared_ptr<const server::RuntimeServer> server,
                                                                 std::string worker, Json input,
                                                                 std::optional<std::string> run_id) {
  return dispatch_checked(std::move(server), std::move(worker), std::move(input), std::move(run_id), nullptr);
}

agent_dag::execution::WorkerInvoker make_worker_invoker(std::shared_ptr<const server::RuntimeServer> server,
                                                        std::string run_id, UncheckedInput unchecked) {
  return [server = std::move(server), run_id = std::move(run_id), unchecked = std::move(unchecked)](std::string worker,
                                                                                                   Json input) {
    return dispatch_checked(server, std::move(worker), std::move(input), run_id, unchecked);
  };
}

agent_dag::execution::WorkerCaller make_worker_caller(std::shared_ptr<const server::RuntimeServer> server,
                                                      std::string run_id, UncheckedInput unchecked) {
  return [server = std::move(server), run_id = std::move(run_id), unchecked = std::move(unchecked)](
             std::string worker, Json input, const boost::asio::any_io_executor& executor,
             boost::asio::cancellation_slot slot,
             agent_dag::execution::WorkerCallDone done) -> std::optional<agent_async::Task<DispatchResult>> {
    auto admitted = admit_call(server, std::move(worker), std::move(input), run_id, unchecked);
    if (auto* task = std::get_if<agent_async::Task<DispatchResult>>(&admitted)) return std::move(*task);
    SendableCall& call = std::get<SendableCall>(admitted);
    auto refused = server->router().dispatch_worker_scoped_then(std::move(call.owner), std::move(call.worker),
                                                                std::move(call.input), std::move(call.run_id),
                                                                std::move(call.held), std::move(done), executor, slot);
    if (refused) return failed_dispatch(std::move(*refused));
    return std::nullopt;
  };
}

}  // namespace agent_runtime::workflow
