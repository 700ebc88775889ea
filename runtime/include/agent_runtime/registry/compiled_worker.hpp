#pragma once

// What registration works out of each declared worker before it enters anything: its input and
// output schemas compiled and checked, and the digest of its declaration. The registry keeps the
// compiled schemas with the declaration, and every dispatch and run of the worker uses them, so
// that a schema is compiled once per declaration. Working them out costs time that grows with
// the schemas, so the handshake and capability updates do it on the server's CPU pool when a
// schema is large or the schemas are many; it reads no registry state and enters nothing.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_crypto/digest.hpp"
#include "agent_proto/capability/worker_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/schema/declared_schemas.hpp"

namespace agent_runtime::registry {

struct CompiledWorker {
  // The compiled schemas, or the error that refuses the declaration (`compile_declared_schemas`:
  // the input schema's, else the output schema's REGISTRY_INVALID_SCHEMA).
  std::expected<agent_proto::schema::DeclaredSchemas, agent_proto::FrameworkError> schemas;
  // `Registry::declaration_digest` of the declaration; none when it could not be made.
  std::optional<agent_crypto::digest::Sha256> digest;
  // Whether the declaration's schemas together are costly to compile (`costly_to_compile` of
  // this worker alone): a run that copies the declaration or derives a graph from it does that
  // work on a pool (`Registry::worker_is_large`).
  bool large = false;
};

// One entry per worker of `workers`, in the same order. Pure; any thread; cost grows with the
// declarations.
[[nodiscard]] std::vector<CompiledWorker> compile_workers(const std::vector<agent_proto::WorkerDeclaration>& workers);

// Whether `compile_workers` of `workers` is costly: the compile costs of their input and output
// schemas (`agent_proto::schema::compile_cost`) together pass kCostlySchemaValues, so that many
// schemas each below it count as one large one. Looks at the schemas only that far.
[[nodiscard]] bool costly_to_compile(std::span<const agent_proto::WorkerDeclaration> workers);

// `compile_workers` of `workers`, made on `pool` when that is costly (`costly_to_compile`), so
// that the awaiting thread serves other work meanwhile, and in place otherwise. `workers` must
// stay alive and unchanged until the task completes (the caller awaits it at once); `pool` must
// not be null.
[[nodiscard]] agent_async::Task<std::vector<CompiledWorker>> compile_workers_on(
    std::shared_ptr<agent_async::BlockingPool> pool, const std::vector<agent_proto::WorkerDeclaration>& workers);

}  // namespace agent_runtime::registry
