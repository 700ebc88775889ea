/*
 * Validates and decodes the parameters of a workflow run request: which source to run (an ad-hoc
 * worker list or a named target), an optional orchestrator name, and the run options. Each reader
 * treats an absent key and JSON null alike through given. Bad input is reported as a
 * ProtoMalformedMessage error, prefixed with the caller's label or the option's key.
 */
#include "agent_runtime/workflow/run_request.hpp"

#include <utility>

#include "agent_proto/encoding/codec.hpp"
#include "agent_runtime/server/request_params.hpp"

namespace agent_runtime::workflow {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using server::unsigned_integer;

namespace {

FrameworkError malformed(std::string message) {
  return FrameworkError(FrameworkErrorCode::ProtoMalformedMessage, std::move(message));
}

// The value under `key` of an object, or null when `params` is not an object, has no such key or
// holds JSON null there: the readers treat null like an absent key.
const Json* given(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reads `key` of `options` with the record reader of `T` into `out`; absent or null leaves it
// empty.
template <class T>
std::expected<void, FrameworkError> read_key(const Json& options, std::string_view key, T& out) {
  const Json* value = given(options, key);
  if (value == nullptr) return {};
  auto read = agent_proto::encoding::from_json<T>(*value);
  if (!read) return std::unexpected(malformed("options." + std::string(key) + ": " + read.error().message()));
  out = std::move(*read);
  return {};
}

}  // namespace

std::expected<SubmissionSource, FrameworkError> parse_submission_source(const Json& params, std::string_view label) {
  const std::string name(label);
  const Json* workers = given(params, "workers");
  const Json* target = given(params, "target");
  // Exactly one of 'workers' and 'target' must be present; both or neither is refused.
  if (workers != nullptr && target != nullptr) {
    return std::unexpected(malformed(name +
                                     " accepts either 'workers' OR 'target', not both. Pick the ad-hoc legacy path "
                                     "(workers) or the permissive closure-based path (target)."));
  }
  if (workers == nullptr && target == nullptr) {
    return std::unexpected(malformed(name +
                                     " requires either a 'workers' array of registered worker names or a 'target' "
                                     "name that the runtime resolves as a worker or team."));
  }
  if (target != nullptr) {
    // A value of the wrong type and an empty string get the same error.
    if (!target->is_string() || target->get_ref<const std::string&>().empty()) {
      return std::unexpected(malformed(name + " 'target' must be a non-empty string"));
    }
    return Target{target->get<std::string>()};
  }
  if (!workers->is_array()) return std::unexpected(malformed(name + " 'workers' must be an array of strings"));
  WorkerList list;
  // Non-string elements are skipped, not rejected: ["a", 3] yields ["a"], while [3] leaves the
  // list empty and fails below.
  for (const Json& element : *workers) {
    if (element.is_string()) list.workers.push_back(element.get<std::string>());
  }
  if (list.workers.empty()) return std::unexpected(malformed(name + " 'workers' array must not be empty"));
  return list;
}

std::expected<OrchestratorName, FrameworkError> parse_orchestrator_selection(const Json& params,
                                                                             std::string_view label) {
  const Json* value = given(params, "orchestrator");
  // Absent, null and the empty string all mean no orchestrator; only a non-string value is an
  // error.
  if (value == nullptr) return OrchestratorName{};
  if (!value->is_string()) {
    return std::unexpected(malformed(std::string(label) +
                                     " 'orchestrator' must be a string (the name of a registered orchestrator) or "
                                     "omitted"));
  }
  const auto& name = value->get_ref<const std::string&>();
  if (name.empty()) return OrchestratorName{};
  return OrchestratorName{name};
}

std::expected<DagRunOptions, FrameworkError> parse_dag_run_options(const Json& params) {
  DagRunOptions options;
  const Json* given_options = given(params, "options");
  // Options that are absent, null or not an object yield the defaults without an error.
  if (given_options == nullptr || !given_options->is_object()) return options;
  const Json& object = *given_options;
  // Keys are read in this order, and the first malformed one ends parsing with its error.
  if (auto read = read_key(object, "binding_overrides", options.binding_overrides); !read) {
    return std::unexpected(std::move(read).error());
  }
  if (auto read = read_key(object, "node_overrides", options.node_overrides); !read) {
    return std::unexpected(std::move(read).error());
  }
  if (auto read = read_key(object, "loop_configs", options.loop_configs); !read) {
    return std::unexpected(std::move(read).error());
  }
  if (auto read = read_key(object, "skip_policies", options.skip_policies); !read) {
    return std::unexpected(std::move(read).error());
  }
  options.dag_timeout_ms = unsigned_integer(given(object, "dag_timeout_ms"));
  if (auto limit = unsigned_integer(given(object, "max_parallel"))) {
    // Only the low 32 bits are kept: 4294967297 (2^32 + 1) becomes 1, and 4294967296 becomes 0.
    options.max_parallel = static_cast<std::uint32_t>(*limit & 0xFFFFFFFFULL);
  }
  return options;
}

}  // namespace agent_runtime::workflow
