#pragma once

// The live catalogue of the extensions connected to the runtime and of everything they declared:
// tools, workers (each with a semaphore bounding its calls in flight), teams, an orchestrator,
// webhooks, event subscribers and subscriptions to runtime events. The server makes one registry
// and shares it with every connection task and request handler: the handshake registers an
// extension under its connection handle and unregisters it when the connection ends; lookups,
// listings, subscriber matching, orchestrator choice and team health checks read it.
//
// A `Registry` is a handle: copies share one catalogue. Every operation may run on any thread at
// the same time as any other; each locks one shard of one table at a time, only for that table
// operation, and never waits on anything else (no call to an extension, no I/O), so the handlers
// call it directly from the I/O threads. Lookups return copies (or shared, unchanging records),
// so no lock outlives a call. Registration is not atomic as a whole: other tasks can see names
// that are entered before the extension's entry is.
//
// Tools, workers, orchestrators and webhooks are owned by name: one connected extension at a
// time holds a name. Teams are not owned: the latest declaration of a team name replaces the
// stored one, and the removal of either declaring extension removes it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/semaphore.hpp"
#include "agent_auth/scope.hpp"
#include "agent_crypto/digest.hpp"
#include "agent_dag/closure/registry_view.hpp"
#include "agent_proto/capability/capabilities.hpp"
#include "agent_proto/capability/event_subscriber_declaration.hpp"
#include "agent_proto/capability/interceptor_declaration.hpp"
#include "agent_proto/message/control_messages.hpp"
#include "agent_proto/capability/orchestrator_declaration.hpp"
#include "agent_proto/capability/permissions.hpp"
#include "agent_proto/capability/team_declaration.hpp"
#include "agent_proto/capability/team_health_report.hpp"
#include "agent_proto/capability/tool_declaration.hpp"
#include "agent_proto/capability/webhook_declaration.hpp"
#include "agent_proto/capability/worker_declaration.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/schema/declared_schemas.hpp"
#include "agent_proto/types/process_info.hpp"
#include "agent_runtime/outbound_bus/event_pattern.hpp"
#include "agent_runtime/policy/policy_target.hpp"
#include "agent_runtime/registry/compiled_worker.hpp"
#include "agent_runtime/registry/extension_entry.hpp"
#include "agent_runtime/registry/orchestrator_selection.hpp"
#include "agent_runtime/registry/schema_warning.hpp"
#include "agent_runtime/webhook/registered_webhook.hpp"

namespace agent_runtime::registry {

namespace detail {
// The registry's tables (registry_tables.hpp, private).
struct RegistryTables;
}  // namespace detail

// Success for a concurrency of at least 1. A concurrency of 0 fails with PROTO_MALFORMED_MESSAGE
// "Worker '{name}': concurrency must be >= 1", details {"field": "concurrency", "value": 0,
// "worker": name}. Used by registration and by capability updates. Pure.
[[nodiscard]] std::expected<void, agent_proto::FrameworkError> ensure_concurrency_nonzero(std::string_view name,
                                                                                         std::uint32_t concurrency);

// One event subscriber as its extension declared it, with its pattern compiled once, when the
// extension registered (a declaration whose pattern does not compile is refused then).
struct DeclaredSubscriber {
  agent_proto::EventSubscriberDeclaration declaration;
  outbound_bus::EventPattern pattern;
};

// The event subscribers one connected extension declared, as the outbound event bus reads them:
// only what matching and listing subscribers need, not the whole entry.
struct ExtensionSubscribers {
  // The connection handle: the registry's key, and the key under which the router reaches it.
  std::string handle;
  // The id its Register message declared.
  std::string extension_id;
  // Its subscribers in declaration order, shared with the registry's entry, which never changes
  // them; never null or empty in a snapshot.
  std::shared_ptr<const std::vector<DeclaredSubscriber>> subscribers;
};

// The names of tools, workers and teams that a capability update added or removed, each list in
// the order applied.
struct CapabilityNames {
  std::vector<std::string> tools;
  std::vector<std::string> workers;
  std::vector<std::string> teams;
};

class Registry final : public agent_dag::closure::RegistryView {
 public:
  // A new, empty catalogue with no registration policy.
  Registry();
  ~Registry() override;
  // Copies share the catalogue.
  Registry(const Registry&) = default;
  Registry& operator=(const Registry&) = default;

  // ---- Registration and removal

  // Registers the extension of connection `handle` with the contents of its Register message,
  // and returns the warnings of the teams that name one of its workers and no longer fit the
  // registered workers (empty when all fit). `scope` is the scope of the connection's principal.
  //
  // Everything is checked before anything is entered, so a refused registration leaves nothing
  // behind. The checks, in this order, the first failure being returned:
  // - interceptors, context providers or `session_storage` declared while `scope` does not
  //   satisfy "admin" (such an extension sees or changes other callers' data):
  //   `auth::authorization_denied` for "admin" and `scope`;
  // - an extension with this `id` is registered: REGISTRY_DUPLICATE_ID;
  // - the policies, over each worker, then each team, then the orchestrator: the policy's error;
  // - tools in order: a name already registered, or repeated in this message: REGISTRY_CONFLICT
  //   "Tool '{}' is already registered by another extension";
  // - workers in order: the same conflict for workers; then `validate_schema` of the
  //   `input_schema` and of the `output_schema` (REGISTRY_INVALID_SCHEMA); then
  //   `ensure_concurrency_nonzero`;
  // - the orchestrator: its name registered: REGISTRY_CONFLICT;
  // - webhooks in order: `validate_webhook_declaration`, then a name registered or repeated
  //   here: REGISTRY_CONFLICT;
  // - event subscribers in order: an empty name, a name repeated here, an empty pattern, a
  //   pattern `EventPattern::compile` refuses (registry_errors.hpp has the texts).
  // Then the names are entered, each owned name with an atomic insert-if-absent; when another
  // registration took a name (or the id) meanwhile, everything entered is removed again and the
  // same error as above is returned, so two extensions never both own a name. Then the teams
  // (replacing teams of the same names), the runtime-event subscriptions (a pattern listed twice
  // subscribes twice) and last the entry, dated now and `Healthy`. Each worker gets a new
  // semaphore of `concurrency` permits; permits held from an earlier semaphore of the same name
  // stay valid until they are dropped.
  //
  // The workers' schemas are checked as `compiled` says (`compile_workers` of the declared
  // workers, one entry per worker in order), and the entry keeps their compiled forms. The first
  // form compiles them here; the handshake compiles them beforehand, on its CPU pool when that is
  // costly (compiled_worker.hpp), and passes them in.
  //
  // The handshake registers each handle once. None of the errors is retryable. Never waits.
  [[nodiscard]] std::expected<std::vector<SchemaWarning>, agent_proto::FrameworkError> register_with_handle(
      std::string handle, std::string id, std::string version, agent_proto::Capabilities capabilities,
      agent_proto::Permissions permissions, std::optional<agent_proto::ProcessInfo> process_info,
      agent_auth::scope::Scope scope);
  [[nodiscard]] std::expected<std::vector<SchemaWarning>, agent_proto::FrameworkError> register_with_handle(
      std::string handle, std::string id, std::string version, agent_proto::Capabilities capabilities,
      agent_proto::Permissions permissions, std::optional<agent_proto::ProcessInfo> process_info,
      agent_auth::scope::Scope scope, std::vector<CompiledWorker> compiled);

  // Removes the extension of `handle` and everything it registered: its tools, its workers with
  // their semaphores, its teams (by name, even when another extension declared the team since),
  // its orchestrator, its webhooks, and every subscription of the handle (a pattern left with no
  // subscriber stays, with an empty list). A handle without an entry removes nothing. Never
  // fails, never waits.
  void unregister(std::string_view handle);

  // ---- Capability updates of a registered extension

  // Adds the tools, workers and teams of `added` to the extension of `handle`; everything else
  // in `added` is ignored. All or nothing, with the extension's entry held exclusively: every
  // check runs before anything changes. Checks, the first failure being the error: the entry
  // exists (REGISTRY_NOT_FOUND "Extension handle '{handle}' is not registered"); the policies of
  // each added worker, then of each added team; no added tool name registered already, by any
  // extension, this one included (REGISTRY_CONFLICT "Tool '{}' is already registered by another
  // extension"); for each worker: its name not registered (the same for "Worker"), its input and
  // output schemas valid, its concurrency not 0. Then each tool and worker is claimed for the
  // handle (a worker with a new semaphore of `concurrency` permits) and appended to the entry's
  // declarations, and each team replaces any team of its name and is appended. Returns the
  // names added, in order. The added workers' schemas are checked and kept as in
  // `register_with_handle`: compiled here by the first form, given as `compiled` (one entry per
  // added worker, in order) by the second. Never waits.
  [[nodiscard]] std::expected<CapabilityNames, agent_proto::FrameworkError> add_capabilities(
      std::string_view handle, const agent_proto::Capabilities& added);
  [[nodiscard]] std::expected<CapabilityNames, agent_proto::FrameworkError> add_capabilities(
      std::string_view handle, const agent_proto::Capabilities& added, std::vector<CompiledWorker> compiled);

  // Removes from the extension of `handle`, with its entry held exclusively, each listed tool
  // and worker that it owns (a worker with its semaphore) and each listed team among its own
  // declared teams; other names are skipped. Returns the names removed, in the order given.
  // Fails only when the entry does not exist (REGISTRY_NOT_FOUND as above). Never waits.
  [[nodiscard]] std::expected<CapabilityNames, agent_proto::FrameworkError> remove_capabilities(
      std::string_view handle, const agent_proto::RemovedCapabilities& removed);

  // Marks the extension of `handle` alive: `last_heartbeat` now, `missed_heartbeats` 0, health
  // `Healthy`, under the entry's lock. A handle without an entry is ignored. Never fails.
  void heartbeat(std::string_view handle);

  // ---- Policies

  // Appends `policy` under `name` to the list that registration and run preparation consult.
  // Policies run in the order they were added. Thread-safe.
  void add_policy(std::string name, policy::Policy policy);

  // Runs every policy, in order, on `target`; the first refusal is returned unchanged and the
  // later policies are not called. Success with no policy. The list is copied under its lock,
  // which is released before any policy runs.
  [[nodiscard]] std::expected<void, agent_proto::FrameworkError> run_policies(const policy::PolicyTarget& target) const;

  // ---- Declared webhooks

  // Success when `declaration` passes the webhook checks, in this order, all
  // WEBHOOK_CONFIG_INVALID: an empty name; a target (given and not empty) together with a
  // non-empty worker list; neither; `response_mode` sync without `timeout_ms`; a
  // `dedupe_ttl_secs` above 604800 (registry_errors.hpp has the texts and details). Reads no
  // registry state; does not bound `timeout_ms`.
  [[nodiscard]] static std::expected<void, agent_proto::FrameworkError> validate_webhook_declaration(
      const agent_proto::WebhookDeclaration& declaration);

  // The record of a declared webhook: the declaration's fields, `owning_extension` the
  // connection handle `owner`, no tenant, source declared. Cannot fail.
  [[nodiscard]] static webhook::RegisteredWebhook resolve_webhook(const agent_proto::WebhookDeclaration& declaration,
                                                                  std::string_view owner);

  // ---- Lookups by name (names compare byte for byte; none when the name is unknown)

  // A copy of the worker's declaration, taken from its owner's entry: none also while the
  // owner's entry is not (or no longer) there.
  [[nodiscard]] std::optional<agent_proto::WorkerDeclaration> get_worker(std::string_view name) const override;
  // What `read_worker` hands its reader: the worker's declaration, null when the owner's entry
  // no longer lists the worker, the permissions the owner registered with, and the compiled
  // schemas of that declaration (null with it).
  using WorkerReader =
      std::function<void(const agent_proto::WorkerDeclaration* declaration, const agent_proto::Permissions& permissions,
                         const agent_proto::schema::DeclaredSchemas* schemas)>;
  // One look-up of the worker for a dispatch: returns the connection handle that owns the name
  // (none when the name is not registered) and, when the owner's entry is there, calls `read`
  // once where the registry keeps the entry, under its read lock, so that neither the
  // declaration, the permissions nor the schemas are copied. `read` must not wait and must not
  // call the registry.
  [[nodiscard]] std::optional<std::string> read_worker(std::string_view name, const WorkerReader& read) const;
  // The digest of the worker's declaration, made once when the declaration was stored
  // (`declaration_digest`): runs of the same declarations are matched by it without a copy of
  // any. None when the name or the owner's entry is missing, or no digest could be made.
  [[nodiscard]] std::optional<agent_crypto::digest::Sha256> worker_digest(std::string_view name) const;
  // Whether the worker's declared schemas are large (`CompiledWorker::large`): copying its
  // declaration, or deriving a graph from it, is work for a pool. False for an unknown name.
  [[nodiscard]] bool worker_is_large(std::string_view name) const;
  // Whether any registered worker's declared schemas are large. Looks at no declaration.
  [[nodiscard]] bool holds_large_workers() const;
  // The SHA-256 digest of the declaration's exact JSON text; none when the text or the digest
  // cannot be made.
  [[nodiscard]] static std::optional<agent_crypto::digest::Sha256> declaration_digest(
      const agent_proto::WorkerDeclaration& declaration);
  // A copy of the tool's declaration, found as `get_worker` finds workers.
  [[nodiscard]] std::optional<agent_proto::ToolDeclaration> get_tool(std::string_view name) const;
  // The `requires_approval` flag of the tool's declaration, read where the registry keeps it (the
  // declaration, schemas included, is not copied); false when the tool or its owner's entry is
  // missing.
  [[nodiscard]] bool tool_requires_approval(std::string_view name) const;
  // A copy of the stored team.
  [[nodiscard]] std::optional<agent_proto::TeamDeclaration> get_team(std::string_view name) const override;
  // The shared record of the declared webhook (declared webhooks belong to no tenant).
  [[nodiscard]] std::shared_ptr<const webhook::RegisteredWebhook> get_webhook(std::string_view name) const;
  // The id the extension of connection `handle` registered with; none when the handle has no
  // entry.
  [[nodiscard]] std::optional<std::string> extension_id(std::string_view handle) const;
  // The connection handle that owns the tool or worker name, also while its entry is missing.
  [[nodiscard]] std::optional<std::string> get_tool_provider(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> get_worker_provider(std::string_view name) const;
  // A copy of the permissions the owning extension registered with (the same for all its tools
  // and workers); none when the name or the owner's entry is missing.
  [[nodiscard]] std::optional<agent_proto::Permissions> permissions_for_tool(std::string_view name) const;
  [[nodiscard]] std::optional<agent_proto::Permissions> permissions_for_worker(std::string_view name) const;
  // The semaphore that bounds the worker's calls in flight; null when the worker has none (it
  // is then not limited). A caller holds a permit of it for the length of one call.
  [[nodiscard]] std::shared_ptr<agent_async::Semaphore> worker_semaphore(std::string_view name) const;

  // ---- Snapshots (one pass over one table; no order is defined: callers sort if they need to)

  [[nodiscard]] std::vector<std::string> list_tools() const;
  [[nodiscard]] std::vector<std::string> list_workers() const;
  [[nodiscard]] std::vector<std::string> list_teams() const;
  // The declared ids of the registered extensions (not their handles).
  [[nodiscard]] std::vector<std::string> list_extensions() const;
  [[nodiscard]] std::vector<std::shared_ptr<const webhook::RegisteredWebhook>> list_webhooks() const;
  [[nodiscard]] std::vector<ExtensionEntry> all_extension_entries() const;
  // The event subscribers of every connected extension that declared at least one, taken under
  // each shard's read lock in turn (a handle, an id and a shared list per extension; nothing
  // else of the entries is copied).
  [[nodiscard]] std::vector<ExtensionSubscribers> event_subscriber_snapshot() const;

  // What `for_each_interceptor` hands its visitor: the connection handle of the declaring
  // extension and one of its interceptor declarations.
  using InterceptorVisitor =
      std::function<void(const std::string& handle, const agent_proto::InterceptorDeclaration& declaration)>;

  // Calls `visit` for every interceptor declared by a registered extension, without copying the
  // extensions' entries: extensions in the registry's order (not defined), each extension's
  // interceptors in declaration order. Each shard of the extensions' table is visited under its
  // read lock, so `visit` must neither wait nor call back into the registry. Never fails.
  void for_each_interceptor(const InterceptorVisitor& visit) const;

  // What `for_each_extension` hands its visitor: a registered extension's entry, read in place.
  using ExtensionVisitor = std::function<void(const ExtensionEntry& entry)>;

  // Calls `visit` with the entry of every registered extension, in the registry's order (not
  // defined), without copying the entries: a caller that needs a few fields of each takes them
  // without a copy of every declaration and its schemas. Each shard of the extensions' table is
  // visited under its read lock, so `visit` must neither wait nor call back into the registry,
  // and must copy what it keeps. Never fails.
  void for_each_extension(const ExtensionVisitor& visit) const;

  // ---- Runtime events and orchestrators

  // The handles subscribed to `event_type` through `events_subscribe`, sorted in ascending byte
  // order, each once. A subscription "*" selects every event type; one ending in ".*" every
  // type that begins with the text before those two characters (so "dag.*" selects "dag" and
  // "dagger", and ".*" everything); any other only the type equal to it. Never fails.
  [[nodiscard]] std::vector<std::string> get_event_subscribers(std::string_view event_type) const;

  // The orchestrator that plans a submission. With `name`: that orchestrator, or
  // REGISTRY_NOT_FOUND "Orchestrator '{}' is not registered" {"orchestrator"}. Without: none
  // when no orchestrator is registered; the one when there is one; ORCHESTRATOR_AMBIGUOUS
  // (registry_errors.hpp) with the sorted names when there are more. The count and the walk are
  // two steps: an orchestrator removed between them gives INTERNAL_ERROR "orchestrator count
  // read 1 but iteration yielded none". Not retryable. Never waits.
  [[nodiscard]] std::expected<OrchestratorSelection, agent_proto::FrameworkError> resolve_orchestrator(
      std::optional<std::string_view> name) const;

  // ---- Team compatibility (reads the registry as it is at each step; changes nothing)

  // The incompatibilities of the team with the workers registered now, as
  // `team_incompatibilities` (team_compatibility.hpp) finds them through this registry; empty for
  // a team that is not registered. Never fails.
  [[nodiscard]] std::vector<agent_proto::TeamIncompatibility> incompatibilities_for_team(std::string_view team) const;

  // The names of the teams (in table order) that list one of `workers` directly as a member;
  // teams reached only through a sub-team are not listed. Empty for no names.
  [[nodiscard]] std::vector<std::string> teams_referencing_workers(const std::vector<std::string>& workers) const;

  // One warning for every team that lists a worker of the extension of `handle` and has at
  // least one incompatibility; empty when the handle has no entry or no workers.
  [[nodiscard]] std::vector<SchemaWarning> schema_warnings_for_handle(std::string_view handle) const;

  // The health report of the team: its incompatibilities, healthy when there are none. Fails
  // with REGISTRY_NOT_FOUND "Team '{}' is not registered" {"team"} for an unknown team.
  [[nodiscard]] std::expected<agent_proto::TeamHealthReport, agent_proto::FrameworkError> check_team_health(
      std::string_view team) const;

 private:
  std::shared_ptr<detail::RegistryTables> tables_;
};

}  // namespace agent_runtime::registry
