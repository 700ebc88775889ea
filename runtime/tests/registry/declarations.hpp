/*
 * Builds protocol declarations and registers them for the registry tests. Each builder returns a
 * declaration with a fixed description and open object schemas, which the test then overwrites
 * field by field. The builders share no state, so they can be called in any order.
 * `register_extension` forwards to `Registry::register_with_handle` and fixes the version,
 * permissions and process information.
 */
#pragma once

// Small declarations for the registry tests: each builder fills only what a test varies and
// leaves the rest at its default, and `register_extension` registers capabilities under a handle
// the way the handshake does, with an admin principal unless a scope is given.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_auth/scope.hpp"
#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_runtime/registry/registry.hpp"

namespace agent_runtime::registry::test_declarations {

using agent_proto::Json;

// {"type": "object", "properties": ..., "required": [...]}.
inline Json object_schema(Json properties = Json::object(), std::vector<std::string> required = {}) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // An empty `required` leaves the key out, so object_schema() yields only type and properties.
  // object_schema(Json::object(), {"query"}) gives a required field with no matching property,
  // which the refusal tests rely on.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

// By default input and output are open objects and there is one concurrency permit. Tests pass 0
// to reach the concurrency check and larger counts to size the worker's semaphore.
inline agent_proto::WorkerDeclaration worker(std::string name, Json input = object_schema(),
                                             Json output = object_schema(), std::uint32_t concurrency = 1) {
  agent_proto::WorkerDeclaration declaration;
  declaration.name = std::move(name);
  declaration.description = "test worker";
  declaration.input_schema = std::move(input);
  declaration.output_schema = std::move(output);
  declaration.concurrency = concurrency;
  return declaration;
}

inline agent_proto::ToolDeclaration tool(std::string name) {
  agent_proto::ToolDeclaration declaration;
  declaration.name = std::move(name);
  declaration.description = "test tool";
  declaration.parameters = object_schema();
  return declaration;
}

inline agent_proto::TeamDeclaration team(std::string name, std::vector<agent_proto::NodeRef> nodes) {
  agent_proto::TeamDeclaration declaration;
  declaration.name = std::move(name);
  declaration.description = "test team";
  declaration.input_schema = object_schema();
  declaration.output_schema = object_schema();
  // Entry and exit come from the first and last node, and only when those nodes refer to a worker.
  // For {"search", "rank"} entry is "search" and exit is "rank". A single node such as {"a"} is
  // both, and an empty list leaves both at their defaults.
  if (!nodes.empty()) {
    if (const auto* first = nodes.front().worker()) declaration.entry = *first;
    if (const auto* last = nodes.back().worker()) declaration.exit = *last;
  }
  // The nodes are moved only after entry and exit have been read from them, because the move
  // leaves `nodes` in an unspecified state.
  declaration.nodes = std::move(nodes);
  return declaration;
}

inline agent_proto::OrchestratorDeclaration orchestrator(std::string name) {
  agent_proto::OrchestratorDeclaration declaration;
  declaration.name = std::move(name);
  declaration.description = "test orchestrator";
  return declaration;
}

// `target` and `worker_list` are passed through without checks, so a test can build the both-set
// and neither-set declarations that the registry refuses.
inline agent_proto::WebhookDeclaration webhook(std::string name, std::optional<std::string> target,
                                               std::vector<std::string> worker_list = {}) {
  agent_proto::WebhookDeclaration declaration;
  declaration.name = std::move(name);
  declaration.target = std::move(target);
  declaration.worker_list = std::move(worker_list);
  return declaration;
}

inline agent_proto::ContextProviderDeclaration context_provider(std::string name) {
  agent_proto::ContextProviderDeclaration declaration;
  declaration.name = std::move(name);
  return declaration;
}

inline agent_proto::EventSubscriberDeclaration subscriber(std::string name, std::string pattern) {
  // Built by position: name, pattern, and the third member left unset.
  return agent_proto::EventSubscriberDeclaration{std::move(name), std::move(pattern), std::nullopt};
}

// Registers `capabilities` under `handle` with extension id `id`, version "1.0.0", no
// permissions and no process information.
inline auto register_extension(Registry& registry, std::string handle, std::string id,
                               agent_proto::Capabilities capabilities,
                               agent_auth::scope::Scope scope = agent_auth::scope::Scope::admin) {
  // Because the version, permissions and process information are fixed, entries differ only by
  // handle, id, capabilities and scope. Callers test the returned result with has_value().
  return registry.register_with_handle(std::move(handle), std::move(id), "1.0.0", std::move(capabilities),
                                       agent_proto::Permissions{}, std::nullopt, scope);
}

}  // namespace agent_runtime::registry::test_declarations
