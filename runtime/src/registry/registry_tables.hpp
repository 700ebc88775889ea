#pragma once

// The tables behind a `Registry` handle, shared by the registry's source files. Every table is a
// sharded map keyed by text; the policy list sits behind its own reader-writer lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_async/semaphore.hpp"
#include "agent_crypto/digest.hpp"
#include "agent_proto/capability/orchestrator_declaration.hpp"
#include "agent_proto/capability/team_declaration.hpp"
#include "agent_proto/schema/declared_schemas.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"
#include "agent_runtime/policy/policy_target.hpp"
#include "agent_runtime/registry/extension_entry.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/webhook/registered_webhook.hpp"

namespace agent_runtime::registry::detail {

// An orchestrator with the handle of the extension that offers it.
struct OwnedOrchestrator {
  std::string owner;
  agent_proto::OrchestratorDeclaration declaration;
};

// Where each name sits in one of an entry's declaration lists (the first declaration of a name,
// should the list repeat one). Looked up by view, without a copy of the name.
using Positions = std::unordered_map<std::string, std::size_t, concurrent::detail::ShardedMapHash<std::string>,
                                     std::equal_to<>>;
// The digests of an entry's worker declarations by name (`Registry::worker_digest`), the first
// declaration's of a name; none for a declaration whose digest could not be made.
using Digests = std::unordered_map<std::string, agent_crypto::digest::Sha256,
                                   concurrent::detail::ShardedMapHash<std::string>, std::equal_to<>>;

// The compiled schemas of an entry's worker declarations by name, the first declaration's of a
// name (`Registry::read_worker`).
using CompiledSchemas = std::unordered_map<std::string, agent_proto::schema::DeclaredSchemas,
                                           concurrent::detail::ShardedMapHash<std::string>, std::equal_to<>>;

// An extension's entry and the positions of its tools and workers in the entry's lists, so that
// a lookup by name reads one declaration instead of scanning an extension's declarations (which
// a Register message may make many). Whatever changes those lists changes the positions with
// them, under the same lock.
struct StoredExtension {
  ExtensionEntry entry;
  Positions tool_positions;
  Positions worker_positions;
  Digests worker_digests;
  CompiledSchemas worker_schemas;
  // The event subscribers it declared with their patterns compiled at registration, shared with
  // the snapshots that matching takes; null when it declared none.
  std::shared_ptr<const std::vector<DeclaredSubscriber>> subscribers;
};

struct NamedPolicy {
  std::string name;
  std::shared_ptr<const policy::Policy> policy;
};

struct RegistryTables {
  template <class Value>
  using Table = concurrent::ShardedMap<std::string, Value>;

  // Connection handle to the extension's entry.
  Table<StoredExtension> extensions;
  // Declared extension id to the handle registered with it: the duplicate-id check and the
  // claim of an id are one atomic step.
  Table<std::string> extension_ids;
  // Tool and worker names to the owning handle.
  Table<std::string> tools;
  Table<std::string> workers;
  Table<agent_proto::TeamDeclaration> teams;
  Table<OwnedOrchestrator> orchestrators;
  // Pattern text of `events_subscribe` to the handles subscribed with it, once per listing.
  Table<std::vector<std::string>> event_subscriptions;
  Table<std::shared_ptr<agent_async::Semaphore>> worker_semaphores;
  // Names of the workers whose declared schemas are large (`CompiledWorker::large`) to the
  // owning handle.
  Table<std::string> large_workers;
  Table<std::shared_ptr<const webhook::RegisteredWebhook>> webhooks;
  // Webhook name to the owning handle.
  Table<std::string> webhook_owners;

  mutable std::shared_mutex policies_mutex;
  std::vector<NamedPolicy> policies;
};

}  // namespace agent_runtime::registry::detail
