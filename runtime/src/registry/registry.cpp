#include "agent_runtime/registry/registry.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "agent_proto/time/timestamp.hpp"
#include "agent_runtime/auth/auth_errors.hpp"
#include "agent_runtime/outbound_bus/event_pattern.hpp"
#include "agent_runtime/registry/registry_errors.hpp"
#include "registry/registry_tables.hpp"

namespace agent_runtime::registry {

using agent_auth::scope::Scope;
using agent_proto::Capabilities;
using agent_proto::FrameworkError;
using agent_proto::WebhookDeclaration;
using detail::RegistryTables;

namespace {

// The longest time a declared webhook may remember a delivery id: seven days.
constexpr std::uint64_t kMaxDedupeTtlSecs = 604800;

using Checked = std::expected<void, FrameworkError>;

// Declarations that let an extension see or change other callers' data: interceptors see and
// rewrite calls, context providers add to every prompt, a session store keeps every session.
bool declares_admin_capabilities(const Capabilities& capabilities) {
  return !capabilities.interceptors.empty() || !capabilities.context_providers.empty() ||
         capabilities.session_storage;
}

// True the first time a name is offered; a name repeated in one message is refused as if another
// extension held it.
class NamesInMessage {
 public:
  bool first(std::string_view name) { return seen_.insert(name).second; }

 private:
  std::unordered_set<std::string_view> seen_;
};

// The owned names of one message: each neither registered nor repeated; the workers' schemas (as
// `compiled` found them) and concurrency; the webhooks. Reads the tables, changes nothing.
Checked check_declarations(const RegistryTables& tables, const Capabilities& capabilities,
                           const std::vector<CompiledWorker>& compiled) {
  NamesInMessage tools;
  for (const auto& tool : capabilities.tools) {
    if (tables.tools.contains(tool.name) || !tools.first(tool.name)) {
      return std::unexpected(already_registered(OwnedKind::tool, tool.name));
    }
  }
  NamesInMessage workers;
  for (std::size_t i = 0; i < capabilities.workers.size(); ++i) {
    const auto& worker = capabilities.workers[i];
    if (tables.workers.contains(worker.name) || !workers.first(worker.name)) {
      return std::unexpected(already_registered(OwnedKind::worker, worker.name));
    }
    if (!compiled[i].schemas) return std::unexpected(compiled[i].schemas.error());
    if (auto valid = ensure_concurrency_nonzero(worker.name, worker.concurrency); !valid) return valid;
  }
  if (capabilities.orchestrator && tables.orchestrators.contains(capabilities.orchestrator->name)) {
    return std::unexpected(already_registered(OwnedKind::orchestrator, capabilities.orchestrator->name));
  }
  NamesInMessage webhooks;
  for (const auto& webhook : capabilities.webhooks) {
    if (auto valid = Registry::validate_webhook_declaration(webhook); !valid) return valid;
    if (tables.webhooks.contains(webhook.name) || !webhooks.first(webhook.name)) {
      return std::unexpected(already_registered(OwnedKind::webhook, webhook.name));
    }
  }
  return {};
}

// The event subscribers of one extension, their patterns compiled in declaration order. Names
// need only be unique within the extension.
std::expected<std::vector<outbound_bus::EventPattern>, FrameworkError> check_event_subscribers(
    const Capabilities& capabilities) {
  NamesInMessage names;
  std::vector<outbound_bus::EventPattern> patterns;
  for (const auto& subscriber : capabilities.event_subscribers) {
    if (subscriber.name.empty()) return std::unexpected(subscriber_empty_name());
    if (!names.first(subscriber.name)) return std::unexpected(subscriber_declared_twice(subscriber.name));
    if (subscriber.pattern.empty()) return std::unexpected(subscriber_empty_pattern(subscriber.name));
    auto compiled = outbound_bus::EventPattern::compile(subscriber.pattern);
    if (!compiled) {
      return std::unexpected(subscriber_invalid_pattern(subscriber.name, subscriber.pattern, compiled.error().message));
    }
    patterns.push_back(std::move(*compiled));
  }
  return patterns;
}

// How much of a message's owned names one registration claimed, in claim order: the id, the
// first `tools` tools, the first `workers` workers with their semaphores, the orchestrator, the
// first `webhooks` webhooks.
struct Claims {
  bool id = false;
  std::size_t tools = 0;
  std::size_t workers = 0;
  bool orchestrator = false;
  std::size_t webhooks = 0;
};

// The entry as stored, with the positions of its declarations, the digests and compiled schemas
// of its workers (`compiled`, checked: every worker's schemas compiled) and its event subscribers
// with their compiled `patterns` (in declaration order).
detail::StoredExtension stored_extension(ExtensionEntry entry, std::vector<CompiledWorker> compiled,
                                         std::vector<outbound_bus::EventPattern> patterns) {
  detail::StoredExtension stored{std::move(entry), {}, {}, {}, {}, nullptr};
  const Capabilities& capabilities = stored.entry.capabilities;
  for (std::size_t i = 0; i < capabilities.tools.size(); ++i) stored.tool_positions.emplace(capabilities.tools[i].name, i);
  for (std::size_t i = 0; i < capabilities.workers.size(); ++i) {
    const std::string& name = capabilities.workers[i].name;
    stored.worker_positions.emplace(name, i);
    if (compiled[i].digest) stored.worker_digests.emplace(name, *compiled[i].digest);
    stored.worker_schemas.emplace(name, std::move(*compiled[i].schemas));
  }
  if (!patterns.empty()) {
    std::vector<DeclaredSubscriber> subscribers;
    subscribers.reserve(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      subscribers.push_back(DeclaredSubscriber{capabilities.event_subscribers[i], std::move(patterns[i])});
    }
    stored.subscribers = std::make_shared<const std::vector<DeclaredSubscriber>>(std::move(subscribers));
  }
  return stored;
}

// Gives back what `claims` says `handle` claimed of `capabilities`. Every removal checks that the
// name is still the handle's, so nothing another extension holds is touched.
void release_claims(RegistryTables& tables, const std::string& handle, std::string_view id,
                    const Capabilities& capabilities, const Claims& claims) {
  const auto owned = [&handle](const std::string& owner) { return owner == handle; };
  if (claims.id) tables.extension_ids.erase_if(id, owned);
  for (std::size_t i = 0; i < claims.tools; ++i) tables.tools.erase_if(capabilities.tools[i].name, owned);
  for (std::size_t i = 0; i < claims.workers; ++i) {
    const std::string& name = capabilities.workers[i].name;
    // The semaphore goes while the name is still the handle's: once the name is free, another
    // registration may claim it and enter a semaphore of its own, which must stay.
    if (!tables.workers.read(name, owned).value_or(false)) continue;
    tables.worker_semaphores.erase(name);
    tables.large_workers.erase_if(name, owned);
    tables.workers.erase_if(name, owned);
  }
  if (claims.orchestrator) {
    tables.orchestrators.erase_if(capabilities.orchestrator->name,
                                  [&handle](const detail::OwnedOrchestrator& o) { return o.owner == handle; });
  }
  for (std::size_t i = 0; i < claims.webhooks; ++i) {
    const std::string& name = capabilities.webhooks[i].name;
    if (tables.webhook_owners.erase_if(name, owned)) tables.webhooks.erase(name);
  }
}

// Claims the id and every owned name of a checked message for `handle`, each with an atomic
// insert-if-absent. When another registration took one meanwhile, every claim made here is given
// back and the error is the one the checks would have given.
Checked claim_names(RegistryTables& tables, const std::string& handle, const std::string& id,
                    const Capabilities& capabilities) {
  Claims claims;
  const auto refuse = [&](FrameworkError error) {
    release_claims(tables, handle, id, capabilities, claims);
    return std::unexpected(std::move(error));
  };
  if (!tables.extension_ids.try_insert(id, handle)) return refuse(duplicate_extension_id(id));
  claims.id = true;
  for (const auto& tool : capabilities.tools) {
    if (!tables.tools.try_insert(tool.name, handle)) return refuse(already_registered(OwnedKind::tool, tool.name));
    ++claims.tools;
  }
  for (const auto& worker : capabilities.workers) {
    if (!tables.workers.try_insert(worker.name, handle)) {
      return refuse(already_registered(OwnedKind::worker, worker.name));
    }
    // Calls in flight keep the permits of a semaphore this one replaces.
    tables.worker_semaphores.insert_or_assign(worker.name, std::make_shared<agent_async::Semaphore>(worker.concurrency));
    ++claims.workers;
  }
  if (const auto& orchestrator = capabilities.orchestrator) {
    if (!tables.orchestrators.try_insert(orchestrator->name, detail::OwnedOrchestrator{handle, *orchestrator})) {
      return refuse(already_registered(OwnedKind::orchestrator, orchestrator->name));
    }
    claims.orchestrator = true;
  }
  for (const auto& declaration : capabilities.webhooks) {
    auto record = std::make_shared<const webhook::RegisteredWebhook>(Registry::resolve_webhook(declaration, handle));
    if (!tables.webhooks.try_insert(declaration.name, std::move(record))) {
      return refuse(already_registered(OwnedKind::webhook, declaration.name));
    }
    tables.webhook_owners.insert_or_assign(declaration.name, handle);
    ++claims.webhooks;
  }
  return {};
}

}  // namespace

std::expected<void, FrameworkError> ensure_concurrency_nonzero(std::string_view name, std::uint32_t concurrency) {
  if (concurrency == 0) return std::unexpected(concurrency_zero(name));
  return {};
}

Registry::Registry() : tables_(std::make_shared<RegistryTables>()) {}

Registry::~Registry() = default;

std::expected<std::vector<SchemaWarning>, FrameworkError> Registry::register_with_handle(
    std::string handle, std::string id, std::string version, Capabilities capabilities,
    agent_proto::Permissions permissions, std::optional<agent_proto::ProcessInfo> process_info, Scope scope) {
  std::vector<CompiledWorker> compiled = compile_workers(capabilities.workers);
  return register_with_handle(std::move(handle), std::move(id), std::move(version), std::move(capabilities),
                              std::move(permissions), std::move(process_info), scope, std::move(compiled));
}

std::expected<std::vector<SchemaWarning>, FrameworkError> Registry::register_with_handle(
    std::string handle, std::string id, std::string version, Capabilities capabilities,
    agent_proto::Permissions permissions, std::optional<agent_proto::ProcessInfo> process_info, Scope scope,
    std::vector<CompiledWorker> compiled) {
  RegistryTables& tables = *tables_;
  // Compiled for other declarations than these (a caller's fault): compiled again here.
  if (compiled.size() != capabilities.workers.size()) compiled = compile_workers(capabilities.workers);
  if (declares_admin_capabilities(capabilities) && !Scope::satisfies(scope, Scope::admin)) {
    return std::unexpected(auth::authorization_denied(Scope::admin, scope));
  }
  if (tables.extension_ids.contains(id)) return std::unexpected(duplicate_extension_id(id));
  const agent_proto::time::Timestamp registered_at = agent_proto::time::now();
  for (const auto& worker : capabilities.workers) {
    if (auto accepted = run_policies(worker); !accepted) return std::unexpected(std::move(accepted).error());
  }
  for (const auto& team : capabilities.teams) {
    if (auto accepted = run_policies(team); !accepted) return std::unexpected(std::move(accepted).error());
  }
  if (capabilities.orchestrator) {
    if (auto accepted = run_policies(*capabilities.orchestrator); !accepted) {
      return std::unexpected(std::move(accepted).error());
    }
  }
  if (auto checked = check_declarations(tables, capabilities, compiled); !checked) {
    return std::unexpected(checked.error());
  }
  auto subscriber_patterns = check_event_subscribers(capabilities);
  if (!subscriber_patterns) return std::unexpected(std::move(subscriber_patterns).error());

  if (auto claimed = claim_names(tables, handle, id, capabilities); !claimed) {
    return std::unexpected(std::move(claimed).error());
  }
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    if (compiled[i].large) tables.large_workers.insert_or_assign(capabilities.workers[i].name, handle);
  }
  for (const auto& team : capabilities.teams) tables.teams.insert_or_assign(team.name, team);
  for (const auto& pattern : capabilities.events_subscribe) {
    tables.event_subscriptions.upsert(pattern, [&handle](std::vector<std::string>& handles) { handles.push_back(handle); });
  }
  ExtensionEntry entry{
      .id = std::move(id),
      .handle = handle,
      .version = std::move(version),
      .capabilities = std::move(capabilities),
      .permissions = std::move(permissions),
      .process_info = std::move(process_info),
      .registered_at = registered_at,
      .last_heartbeat = registered_at,
      .missed_heartbeats = 0,
      .health = ExtensionHealth::Healthy,
  };
  tables.extensions.insert_or_assign(
      handle, stored_extension(std::move(entry), std::move(compiled), std::move(*subscriber_patterns)));
  return schema_warnings_for_handle(handle);
}

void Registry::unregister(std::string_view handle) {
  RegistryTables& tables = *tables_;
  auto removed = tables.extensions.erase(handle);
  if (!removed) return;
  const ExtensionEntry& entry = removed->entry;
  const Capabilities& capabilities = entry.capabilities;
  const Claims tools_and_workers{.id = true, .tools = capabilities.tools.size(), .workers = capabilities.workers.size()};
  release_claims(tables, entry.handle, entry.id, capabilities, tools_and_workers);
  for (const auto& team : capabilities.teams) tables.teams.erase(team.name);
  tables.orchestrators.extract_if(
      [&handle](const std::string&, const detail::OwnedOrchestrator& o) { return o.owner == handle; });
  const auto webhooks = tables.webhook_owners.extract_if(
      [&handle](const std::string&, const std::string& owner) { return owner == handle; });
  for (const auto& [name, owner] : webhooks) tables.webhooks.erase(name);
  tables.event_subscriptions.for_each_mut([&handle](const std::string&, std::vector<std::string>& handles) {
    handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
  });
}

void Registry::heartbeat(std::string_view handle) {
  const agent_proto::time::Timestamp now = agent_proto::time::now();
  tables_->extensions.update(handle, [now](detail::StoredExtension& stored) {
    stored.entry.missed_heartbeats = 0;
    stored.entry.health = ExtensionHealth::Healthy;
    stored.entry.last_heartbeat = now;
  });
}

void Registry::add_policy(std::string name, policy::Policy policy) {
  auto shared = std::make_shared<const policy::Policy>(std::move(policy));
  std::unique_lock lock(tables_->policies_mutex);
  tables_->policies.push_back(detail::NamedPolicy{std::move(name), std::move(shared)});
}

std::expected<void, FrameworkError> Registry::run_policies(const policy::PolicyTarget& target) const {
  std::vector<detail::NamedPolicy> policies;
  {
    std::shared_lock lock(tables_->policies_mutex);
    policies = tables_->policies;
  }
  for (const auto& named : policies) {
    if (auto accepted = (*named.policy)(target); !accepted) return accepted;
  }
  return {};
}

std::expected<void, FrameworkError> Registry::validate_webhook_declaration(const WebhookDeclaration& declaration) {
  const std::string& name = declaration.name;
  if (name.empty()) return std::unexpected(webhook_empty_name());
  const bool has_target = declaration.target.has_value() && !declaration.target->empty();
  const bool has_worker_list = !declaration.worker_list.empty();
  if (has_target && has_worker_list) return std::unexpected(webhook_target_and_worker_list(name));
  if (!has_target && !has_worker_list) return std::unexpected(webhook_no_target_or_worker_list(name));
  if (declaration.response_mode == agent_proto::WebhookResponseMode::sync && !declaration.timeout_ms) {
    return std::unexpected(webhook_sync_without_timeout(name));
  }
  if (declaration.dedupe_ttl_secs > kMaxDedupeTtlSecs) return std::unexpected(webhook_dedupe_ttl_out_of_range(name));
  return {};
}

webhook::RegisteredWebhook Registry::resolve_webhook(const WebhookDeclaration& declaration, std::string_view owner) {
  return webhook::RegisteredWebhook{
      .name = declaration.name,
      .target = declaration.target,
      .worker_list = declaration.worker_list,
      .response_mode = declaration.response_mode,
      .timeout_ms = declaration.timeout_ms,
      .dedupe_header = declaration.dedupe_header,
      .dedupe_ttl_secs = declaration.dedupe_ttl_secs,
      .description = declaration.description,
      .owning_extension = std::string(owner),
      .tenant_id = std::nullopt,
      .source = webhook::WebhookSource::declared,
  };
}

}  // namespace agent_runtime::registry
