#pragma once

// The one object that owns every component of a running runtime: the configuration, the
// extension registry and the router, budgets, telemetry and metrics, the stores, the process
// supervisor, the sandbox backend, and the tables and flags that connections and runs share.
// Request handlers, background tasks and listeners reach the components through it.
//
// It is built in two phases: `with_registries` builds a complete server with in-memory stores
// from the configuration and the two registries the start command loaded; then the setters
// (`with_...`), each taking the server by value and returning it, replace single components
// with database-backed ones. Once started, the server is shared by a `std::shared_ptr` and never
// changed as a whole: only the components and flags that carry their own synchronisation change.
// `start` (runtime_start.cpp) turns it into a running runtime.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/bounded_queue.hpp"
#include "agent_async/clock.hpp"
#include "agent_async/task.hpp"
#include "agent_async/task_group.hpp"
#include "agent_auth/verify_cache.hpp"
#include "agent_crypto/secret.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_providers/registry/provider_registry.hpp"
#include "agent_runtime/audit/audit_store.hpp"
#include "agent_runtime/auth/api_key_store.hpp"
#include "agent_runtime/auth/key_verifier.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_runtime/server/register_authentication.hpp"
#include "agent_runtime/budget/budget_tracker.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "agent_runtime/hitl/hitl_coordinator.hpp"
#include "agent_runtime/llm/inline_provider_cache.hpp"
#include "agent_runtime/observability/metrics.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"
#include "agent_runtime/outbound_bus/outbound_bus.hpp"
#include "agent_runtime/permission_store/permission_store.hpp"
#include "agent_runtime/process/process_manager.hpp"
#include "agent_runtime/registry/registry.hpp"
#include "agent_runtime/router/router.hpp"
#include "agent_runtime/schedule/schedule_driver.hpp"
#include "agent_runtime/schedule/schedule_store.hpp"
#include "agent_runtime/script_tools/script_tool_tables.hpp"
#include "agent_runtime/server/principal_table.hpp"
#include "agent_runtime/sessions/session_manager.hpp"
#include "agent_runtime/skills_state/skill_activations.hpp"
#include "agent_runtime/streams/stream_router.hpp"
#include "agent_runtime/webhook/dynamic_webhook_store.hpp"
#include "agent_runtime/workflow/live_dag_table.hpp"
#include "agent_runtime/workflow/run_layout_cache.hpp"
#include "agent_runtime/workflow/worker_crash_hook.hpp"
#include "agent_sandbox/backend/sandbox_backend.hpp"
#include "agent_sandbox/child_starts.hpp"
#include "agent_sandbox/policy/sandbox_config.hpp"
#include "agent_skills/registry/skill_registry.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::conversation {
class ConversationManager;
}  // namespace agent_runtime::conversation

namespace agent_runtime::server {

// The sending side of the WebSocket listener's stop channel (bounded, unit messages).
using WsShutdownSender = agent_async::QueueSender<std::monostate>;

class RuntimeHandle;

class RuntimeServer {
 public:
  // A start-up step run on the shared server; a failure stops start-up.
  using StartStep = std::function<agent_async::Task<std::expected<void, agent_proto::FrameworkError>>(
      std::shared_ptr<const RuntimeServer>)>;

  // A complete server from `config` (moved in unchanged) and the loaded registries, with every
  // store in memory. In this order: the registry and the router over it (default request time
  // limit `timeouts.router_request_ms`); the budget tracker with the [budget] limits over an
  // in-memory store, holding the caps of `worker_limits_usd` and `dag_limits_usd`; the telemetry
  // bus with the [telemetry] sizes; the process manager (`socket_path`,
  // `timeouts.child_process_shutdown_ms`, `extensions_policy.restart_backoff_jitter`,
  // `sdk.heartbeat_check_ms`, starting its children on `blocking`); the session manager over the
  // session files in `session.directory` (a leading "~" expanded with "HOME"); the process-wide
  // API-key hashing cost from [auth.argon2] and the process-wide frame-size limit from
  // `proto.max_message_bytes` (0 means 16777216; this is the one place that sets it); the
  // metrics; the [sandbox] section and the backend it names, chosen by
  // `agent_sandbox::backend::choose_backend` (a backend that cannot be had is a warning, and
  // the stand-in runs audit and bypass modes unconfined and refuses enforce mode); then the empty
  // stream router, the empty record of active skills and the two empty script-tool tables, the
  // WebSocket stop slot, the unset start instant, the run counter at 0, the
  // empty live-run table, the in-memory permission store, the in-memory audit store of
  // `audit.in_memory_capacity` entries, the readiness flag (false), the in-memory dynamic-webhook
  // store (stamping with `clock`), the in-memory API-key store
  // (no keys), the verification cache ([auth] `verify_cache_capacity`, `verify_cache_ttl_secs`)
  // with the key verifier over it and the CPU pool (`blocking` until `with_cpu_pool`), the bound
  // on children starting at once (`agent_sandbox::child_start_permits` of that pool's size), the empty
  // principal table, the conversation manager (no rooms, an empty storage slot) over copies of
  // the metrics and the telemetry bus and over `clock`, the approvals coordinator with an empty
  // ledger slot, the schedule driver over an empty in-memory schedule store (`with_schedule_store` says how it is built), and the
  // outbound event bus without storage (`with_outbound_bus_storage` says how it is built). The
  // default organisation and the durable-run storage start absent.
  //
  // `providers` and `skills` must not be null; `blocking` is the pool on which the session files
  // are read and written, the approvals ledger's driver calls run and children are started, and
  // the CPU pool until `with_cpu_pool` replaces it, on which presented API keys are checked (the
  // one key verifier, over the verification cache, that every connection's authentication
  // shares). `clock` gives the monotonic reading of the start instant and of the
  // uptime, the conversation manager's times, and every time the schedules read and wait for (the
  // in-memory schedule store stamps `created_at` with it). Never fails: the only failure, memory
  // for the telemetry ring, ends the process as any allocation failure does. Run it before any
  // connection is served.
  [[nodiscard]] static RuntimeServer with_registries(
      config::RuntimeConfig config, std::shared_ptr<const agent_providers::registry::ProviderRegistry> providers,
      std::shared_ptr<agent_skills::registry::SkillRegistry> skills, std::shared_ptr<agent_async::BlockingPool> blocking,
      std::shared_ptr<const agent_async::Clock> clock = agent_async::system_clock());

  RuntimeServer(RuntimeServer&&) noexcept = default;
  RuntimeServer& operator=(RuntimeServer&&) noexcept = default;
  RuntimeServer(const RuntimeServer&) = delete;
  RuntimeServer& operator=(const RuntimeServer&) = delete;
  ~RuntimeServer();

  // ---- Builder setters: each consumes the server, replaces one component (the old one is
  // released) and returns the server. None fails. Only before the server is started.

  // The session manager of a runtime whose sessions live in the database.
  [[nodiscard]] RuntimeServer with_session_manager(sessions::SessionManager manager) &&;
  // Copies every cap of `budget.worker_limits_usd` and `budget.dag_limits_usd` into `tracker`
  // (over caps of the same name it already holds), then makes it the server's tracker.
  [[nodiscard]] RuntimeServer with_budget_tracker(budget::BudgetTracker tracker) &&;
  // `store` must not be null.
  [[nodiscard]] RuntimeServer with_permission_store(std::shared_ptr<permission_store::PermissionStore> store) &&;
  // `store` must not be null.
  [[nodiscard]] RuntimeServer with_audit_store(std::shared_ptr<audit::AuditStore> store) &&;
  // Puts `storage` into the approvals coordinator's ledger slot (under the coordinator's write
  // lock) and completes with the server. The server is moved into the task when it is called.
  [[nodiscard]] agent_async::Task<RuntimeServer> with_hitl_storage(std::shared_ptr<agent_storage::Storage> storage) &&;
  // The durable run journal's database; durability is off while none is set.
  [[nodiscard]] RuntimeServer with_dag_durability_storage(std::shared_ptr<agent_storage::Storage> storage) &&;
  // `store` must not be null.
  [[nodiscard]] RuntimeServer with_api_key_store(std::shared_ptr<auth::ApiKeyStore> store) &&;
  // Sets the default organisation, replacing an earlier one.
  [[nodiscard]] RuntimeServer with_default_org_id(std::string org_id) &&;
  // Replaces the sandbox backend chosen from `sandbox.backend`; `backend` must not be null.
  [[nodiscard]] RuntimeServer with_sandbox_backend(agent_sandbox::backend::SharedBackend backend) &&;
  // The hook that streamed runs report failed workers to, replacing an earlier one; an empty
  // function connects none.
  [[nodiscard]] RuntimeServer with_worker_crash_hook(workflow::WorkerCrashHook hook) &&;
  // The pool of work that computes rather than waits (large frames, schema compilation, webhook
  // bodies, password hashing), replacing the default: the blocking pool. The key verifier is made
  // again over it, so that its bound follows the pool's size. `pool` must not be null; call it
  // before the server serves anything. The bound on children starting at once follows its size too.
  [[nodiscard]] RuntimeServer with_cpu_pool(std::shared_ptr<agent_async::BlockingPool> pool) &&;
  // The key webhook calls must be signed with (webhook_server.hpp); without one they are not
  // signed. An empty secret counts as none.
  [[nodiscard]] RuntimeServer with_webhook_secret(agent_crypto::secret::Secret secret) &&;
  // Makes `store` (not null) the dynamic-webhook store.
  [[nodiscard]] RuntimeServer with_dynamic_webhook_store(std::shared_ptr<webhook::DynamicWebhookStore> store) &&;
  // Makes `store` (not null) the schedule store: a new schedule driver over it, with the
  // [schedule] settings, the server's metrics, telemetry bus, router and clock, replaces the
  // driver (the old one has started nothing yet).
  [[nodiscard]] RuntimeServer with_schedule_store(std::shared_ptr<schedule::ScheduleStore> store) &&;
  // Replaces the outbound event bus with a new one over `storage` (null for none): the server's
  // registry, router, metrics, telemetry bus, clock and `multi_tenant` setting, and the
  // [event_bus] settings, which keep events in `storage` when `event_bus.storage` is "db". The
  // old bus has delivered nothing yet.
  [[nodiscard]] RuntimeServer with_outbound_bus_storage(std::shared_ptr<agent_storage::Storage> storage) &&;

  // ---- Start

  // Turns the server into a running runtime, in this order:
  // - the accept loop's stop channel (capacity 1);
  // - the storage conformance gate (`agent_storage::storage_contract::run_startup_gate`) when
  //   `storage.startup_conformance_gate` is on and QUELMO_DATABASE_URL is set and not blank
  //   (`conformance_gate_url`), logged at info level "Running storage startup conformance gate
  //   against ephemeral schema"; a failure stops start-up (`conformance_gate_failed`);
  // - the socket path is cleared of a stale socket (`clear_stale_socket`, whose errors stop
  //   start-up) and the Unix listener bound there (`socket_bind_failed`); "Runtime server
  //   listening" is logged at info level with `socket`;
  // - the server becomes shared and `mark_started` is called;
  // - the approvals recovery sweep runs, the coordinator opening its own ledger first when it
  //   has none; its outcome is logged (`log_recovery_sweep`) and start-up goes on in any case;
  // - the schedule driver is given the server (`attach_runtime`) and its start (the catch-up
  //   sweep, then a task per stored schedule) is spawned, not awaited;
  // - the outbound event bus is given the server (`attach_runtime`);
  // - the inline-provider cache sweep is spawned, holding the server weakly
  //   (`run_inline_provider_sweep`);
  // - the accept loop is spawned (`run_accept_loop`);
  // - when `websocket_port` is not 0 or `websocket_enabled` is set, the WebSocket listener: with
  //   [tls] enabled the TLS configuration is loaded (`tls::load_server_config`, on the blocking
  //   pool; its error stops start-up as `tls_config_failed`), then the plaintext gate and the
  //   authentication gate (plaintext_gate.hpp) are applied to `websocket_host` (a refusal stops
  //   start-up with the gate's text as INTERNAL_ERROR), then the listener binds `websocket_host`
  //   and the port, logs "Runtime WebSocket server listening" and starts its accept loop (a host
  //   that does not resolve or an address that does not bind stops start-up: "cannot bind
  //   WebSocket listener '{host}:{port}': {reason}"), and its stop sender is kept with
  //   `store_ws_shutdown`; the handle's `ws_addr` is the bound address;
  // - the process supervision task is spawned with period `heartbeat_interval_ms`, then the
  //   pruners of the audit log, of the durable runs and of the stored outbound events
  //   (periodic_tasks.hpp), and the forwarder of extension-process events.
  // - last, the webhook ingress (`webhook::start_webhook_ingress`), which the runtime runs
  //   without, after a warning, when it does not bind; the handle keeps its binding.
  // The auto-resume sweep is not spawned here: the caller starts it with
  // `start_auto_resume_sweep` (auto_resume_sweep.hpp) once it has launched the extensions whose
  // workers the resumed runs need.
  // A failure after the bind shuts the schedule driver down, stops the WebSocket listener when it
  // runs, the accept loop and every task spawned, and removes the socket file, before the error is
  // returned; nothing is left running then. The server is
  // moved into the task when it is called. Run it on the runtime's io_context.
  [[nodiscard]] agent_async::Task<std::expected<RuntimeHandle, agent_proto::FrameworkError>> start() &&;

  // `start` with `listeners` run right after the WebSocket listener has started (or was not
  // asked for), where the listeners that follow it start; its failure unwinds start-up as any
  // failure after the bind does.
  [[nodiscard]] static agent_async::Task<std::expected<RuntimeHandle, agent_proto::FrameworkError>> start_with(
      RuntimeServer server, StartStep listeners);

  // ---- Readiness, uptime and the run counter. Thread-safe; none waits.

  // Sets the readiness flag; it never goes back.
  void mark_ready() const;
  // The readiness flag.
  [[nodiscard]] bool is_ready() const;
  // Stores the clock's monotonic reading as the start instant, the first time only: later calls
  // keep the first instant.
  void mark_started() const;
  // 0 before `mark_started`; afterwards the whole seconds elapsed since the start instant.
  [[nodiscard]] std::uint64_t uptime_seconds() const;
  // The number of workflow runs executing now.
  [[nodiscard]] std::size_t active_dags() const;
  // The counter behind `active_dags`: the run path raises it when a run starts executing and
  // lowers it when the run ends. Independent of the live-run table.
  [[nodiscard]] std::atomic<std::size_t>& active_dag_count() const { return *active_dag_count_; }
  // The live-run table: the id of every executing run to its cancellation handle. Shared with
  // the runs' guards.
  [[nodiscard]] const std::shared_ptr<workflow::LiveDagTable>& live_dags() const { return live_dags_; }

  // ---- The server's tasks and its shutdown

  // The tasks the server runs on its own behalf: every connection with its writer and the
  // requests it reads, streamed runs, and the background tasks that start spawns. Each runs on a
  // strand of its own; `stop_tasks` ends them.
  [[nodiscard]] const agent_async::TaskGroup& tasks() const { return *tasks_; }
  // Whether the journals of durable runs still write: true until `stop_runs`. A journal that
  // finds it false skips its write, so that the runs stopped at shutdown keep the state a later
  // process resumes them from.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& durable_writes_open() const { return durable_writes_open_; }

  // The first half of the shutdown of the work in flight: stops the journals of durable runs
  // (`durable_writes_open`), closes the live-run table (a run asked for from now on is refused
  // with `workflow::runtime_shutting_down`) and signals the cancellation handle of every workflow
  // run in it, and waits until no run executes (`active_dags` is 0) or `bound` has passed.
  // Returns the number of runs still executing then; logs INFO "Cancelling workflow runs still in
  // flight" (`runs`) when there were any, WARN "Workflow runs did not stop in time" (`runs`) when
  // some are left. The runs end as cancelled runs and answer their callers; a durable run keeps
  // the last state its journal wrote, so a later process can resume it. Call it again at any
  // time: it signals the runs started since. Run it on the runtime's io_context.
  [[nodiscard]] agent_async::Task<std::size_t> stop_runs(std::chrono::milliseconds bound) const;

  // The second half: closes the outbox of every registered connection (each writer writes what
  // is queued and shuts its socket, which ends the connection's read loop and runs its clean-up),
  // waits up to a second for the connections to be gone, then stops every task of the server
  // (`tasks`: a terminal cancellation of each, new ones refused) and waits until they have
  // ended or `bound` has passed. Returns the number of tasks still running then; logs WARN
  // "Server tasks did not stop in time" (`tasks`) when there are any. Once every task has ended,
  // nothing but its owner holds the server. Run it on the runtime's io_context, not on a task of
  // the server.
  [[nodiscard]] agent_async::Task<std::size_t> stop_tasks(std::chrono::milliseconds bound) const;

  // ---- The WebSocket listener's stop signal

  // Keeps `sender` until shutdown, releasing one kept before. Holds the slot's lock only to
  // store it.
  void store_ws_shutdown(WsShutdownSender sender) const;
  // Takes the kept sender out, if any, and sends one unit message on it, waiting for room (a
  // closed channel is ignored). The slot's lock is not held while it waits. Any thread.
  [[nodiscard]] agent_async::Task<void> signal_ws_shutdown() const;

  // ---- The callers of connections

  // The principal of a connection whose Register carried `api_key` (taken over and wiped):
  // `authenticate_register` of register_authentication.hpp over the API-key store, the key
  // verifier, `auth.required` and the default organisation. Errors: AUTHENTICATION_REQUIRED
  // (no key while required), AUTHENTICATION_FAILED "api_key rejected" (any presented key that
  // does not authenticate). Call from the connection's coroutine; argon2id runs on the CPU pool.
  [[nodiscard]] agent_async::Task<std::expected<auth::Principal, agent_proto::FrameworkError>> authenticate_register(
      std::optional<std::string> api_key) const;
  // What `authenticate_register` authenticates with: the API-key store, the key verifier,
  // `auth.required` and the default organisation, for a listener that authenticates its callers
  // the same way without holding the server.
  [[nodiscard]] RegisterAuthentication register_authentication() const;
  // Makes `principal` the caller of the connection `handle`, replacing the one it had.
  void install_principal(std::string handle, auth::Principal principal) const;
  // A copy of the caller of `handle`, or none.
  [[nodiscard]] std::optional<auth::Principal> principal_for(std::string_view handle) const;
  // Forgets the caller of `handle`; nothing when it has none.
  void forget_principal(std::string_view handle) const;
  // `require_scope` of principal_table.hpp over the server's principal table.
  [[nodiscard]] std::expected<auth::Principal, agent_proto::FrameworkError> require_scope(
      std::string_view handle, agent_auth::scope::Scope required) const;
  // Records `permissions` as the rule of extension `extension_id` in the default organisation's
  // permission store, and waits for it; does nothing without a default organisation. When all
  // three lists are empty the id's rule is removed instead (an empty declaration keeps no rule),
  // so that registrations that declare nothing, such as client connections under a fresh id
  // each, leave nothing in the store. The store's outcome is dropped (the store logs its own
  // failures). Callers run it on a task of its own so that registration does not wait for it.
  [[nodiscard]] agent_async::Task<void> record_register_permissions(std::string extension_id,
                                                                    agent_proto::Permissions permissions) const;

  // ---- Components. References live as long as the server; shared handles may be kept longer.

  [[nodiscard]] const config::RuntimeConfig& config() const { return config_; }
  [[nodiscard]] const registry::Registry& registry() const { return registry_; }
  [[nodiscard]] const router::Router& router() const { return router_; }
  [[nodiscard]] const budget::BudgetTracker& budget() const { return budget_; }
  [[nodiscard]] const observability::TelemetryBus& telemetry() const { return telemetry_; }
  [[nodiscard]] const process::ProcessManager& process_manager() const { return process_manager_; }
  [[nodiscard]] const std::shared_ptr<const agent_providers::registry::ProviderRegistry>& providers() const {
    return providers_;
  }
  [[nodiscard]] const streams::StreamRouter& streams() const { return streams_; }
  [[nodiscard]] const std::shared_ptr<agent_skills::registry::SkillRegistry>& skills() const { return skills_; }
  // The record of active skills, empty when the server is built.
  [[nodiscard]] skills_state::SkillActivations& skill_activations() const { return *skill_activations_; }
  // The script tools of active skills: tool name to script path, and to the capabilities its
  // skill declared. Empty when the server is built.
  [[nodiscard]] script_tools::ScriptPathTable& script_tool_paths() const { return *script_tool_paths_; }
  [[nodiscard]] script_tools::ScriptManifestTable& script_tool_manifests() const { return *script_tool_manifests_; }
  [[nodiscard]] const sessions::SessionManager& sessions() const { return sessions_; }
  [[nodiscard]] const std::shared_ptr<const agent_sandbox::policy::SandboxConfig>& sandbox_config() const {
    return sandbox_config_;
  }
  [[nodiscard]] const agent_sandbox::backend::SharedBackend& sandbox_backend() const { return sandbox_backend_; }
  [[nodiscard]] const std::shared_ptr<permission_store::PermissionStore>& permission_store() const {
    return permission_store_;
  }
  [[nodiscard]] const std::shared_ptr<audit::AuditStore>& audit_store() const { return audit_store_; }
  [[nodiscard]] const std::optional<std::string>& default_org_id() const { return default_org_id_; }
  [[nodiscard]] const observability::MetricsHandle& metrics() const { return metrics_; }
  [[nodiscard]] const std::shared_ptr<auth::ApiKeyStore>& api_key_store() const { return api_key_store_; }
  [[nodiscard]] const std::shared_ptr<agent_auth::verify_cache::VerifyCache>& verify_cache() const {
    return verify_cache_;
  }
  [[nodiscard]] PrincipalTable& principals() const { return *principals_; }
  // The conversation rooms (conversation/conversation_manager.hpp); the start command fills its
  // storage slot when it opens a database.
  [[nodiscard]] const std::shared_ptr<conversation::ConversationManager>& conversations() const {
    return conversations_;
  }
  [[nodiscard]] const std::shared_ptr<hitl::HitlCoordinator>& hitl() const { return hitl_; }
  // The pool that blocking driver and file calls run on.
  [[nodiscard]] const std::shared_ptr<agent_async::BlockingPool>& blocking() const { return blocking_; }
  // The pool that work runs on whose cost grows with its input, off the io thread: never a call
  // that waits on a lock, a disk or another process.
  [[nodiscard]] const std::shared_ptr<agent_async::BlockingPool>& cpu() const { return cpu_; }
  // How many children of script runs may be starting at once, for the whole server: half the
  // CPU pool's size.
  [[nodiscard]] const std::shared_ptr<agent_sandbox::ChildStarts>& child_starts() const { return child_starts_; }
  // Where every connection's Register checks its key: over `verify_cache` and on `cpu`, at most
  // `auth::KeyVerifier::max_concurrent_checks` of the CPU pool's size at once for the whole
  // server.
  [[nodiscard]] const std::shared_ptr<auth::KeyVerifier>& key_verifier() const { return key_verifier_; }
  // Absent while durability is off.
  [[nodiscard]] const std::shared_ptr<agent_storage::Storage>& dag_durability_storage() const {
    return dag_durability_storage_;
  }
  // Empty while no hook is connected.
  [[nodiscard]] const workflow::WorkerCrashHook& worker_crash_hook() const { return worker_crash_hook_; }
  // The run layouts shared by runs of the same worker declarations (workflow/preparation.hpp).
  [[nodiscard]] workflow::RunLayoutCache& run_layouts() const { return *run_layouts_; }
  // The providers built from the inline credentials of model calls (llm/inline_route.hpp),
  // created empty with the server and swept by the task that `start` spawns.
  [[nodiscard]] llm::InlineProviderCache& inline_provider_cache() const { return *inline_provider_cache_; }
  // The webhooks operators create at run time ("webhook.create"), in memory unless the start
  // command attached the database.
  [[nodiscard]] const std::shared_ptr<webhook::DynamicWebhookStore>& dynamic_webhook_store() const {
    return dynamic_webhook_store_;
  }
  // The key webhook calls are signed with; null when they are not signed.
  [[nodiscard]] const std::shared_ptr<const agent_crypto::secret::Secret>& webhook_secret() const {
    return webhook_secret_;
  }
  // The schedule driver, through which the schedule store is reached (`store()`).
  [[nodiscard]] const schedule::ScheduleDriverHandle& schedule_driver() const { return schedule_driver_; }
  // The outbound event bus, shared by its publishers and its delivery tasks.
  [[nodiscard]] const std::shared_ptr<outbound_bus::OutboundBus>& outbound_bus() const { return outbound_bus_; }
  // The clock the server reads its times from: uptime, the ages of cached inline providers and
  // the schedules' instants.
  [[nodiscard]] const std::shared_ptr<const agent_async::Clock>& clock() const { return clock_; }

 private:
  struct WsShutdownSlot {
    std::mutex mutex;
    std::optional<WsShutdownSender> sender;
  };

  // `with_hitl_storage` once the server has been moved in.
  [[nodiscard]] static agent_async::Task<RuntimeServer> install_hitl_storage(RuntimeServer server,
                                                                            std::shared_ptr<agent_storage::Storage> storage);

  RuntimeServer(config::RuntimeConfig config, registry::Registry registry, router::Router router,
                budget::BudgetTracker budget, observability::TelemetryBus telemetry,
                process::ProcessManager process_manager, sessions::SessionManager sessions,
                observability::MetricsHandle metrics, std::shared_ptr<const agent_async::Clock> clock);

  config::RuntimeConfig config_;
  registry::Registry registry_;
  router::Router router_;
  budget::BudgetTracker budget_;
  observability::TelemetryBus telemetry_;
  process::ProcessManager process_manager_;
  std::shared_ptr<const agent_providers::registry::ProviderRegistry> providers_;
  streams::StreamRouter streams_;
  std::shared_ptr<agent_skills::registry::SkillRegistry> skills_;
  std::shared_ptr<skills_state::SkillActivations> skill_activations_ =
      std::make_shared<skills_state::SkillActivations>();
  std::shared_ptr<script_tools::ScriptPathTable> script_tool_paths_ = std::make_shared<script_tools::ScriptPathTable>();
  std::shared_ptr<script_tools::ScriptManifestTable> script_tool_manifests_ =
      std::make_shared<script_tools::ScriptManifestTable>();
  std::shared_ptr<const agent_sandbox::policy::SandboxConfig> sandbox_config_;
  agent_sandbox::backend::SharedBackend sandbox_backend_;
  sessions::SessionManager sessions_;
  std::shared_ptr<WsShutdownSlot> ws_shutdown_ = std::make_shared<WsShutdownSlot>();
  // Nanoseconds of the clock's monotonic reading; kUnset until `mark_started`.
  std::shared_ptr<std::atomic<std::int64_t>> started_at_;
  std::shared_ptr<std::atomic<std::size_t>> active_dag_count_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<workflow::LiveDagTable> live_dags_ = std::make_shared<workflow::LiveDagTable>();
  std::shared_ptr<permission_store::PermissionStore> permission_store_;
  std::shared_ptr<audit::AuditStore> audit_store_;
  std::optional<std::string> default_org_id_;
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<webhook::DynamicWebhookStore> dynamic_webhook_store_;
  std::shared_ptr<const agent_crypto::secret::Secret> webhook_secret_;
  observability::MetricsHandle metrics_;
  std::shared_ptr<auth::ApiKeyStore> api_key_store_;
  std::shared_ptr<agent_auth::verify_cache::VerifyCache> verify_cache_;
  std::shared_ptr<PrincipalTable> principals_ = std::make_shared<PrincipalTable>();
  std::shared_ptr<conversation::ConversationManager> conversations_;
  std::shared_ptr<hitl::HitlCoordinator> hitl_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::shared_ptr<agent_async::BlockingPool> cpu_;
  std::shared_ptr<agent_sandbox::ChildStarts> child_starts_;
  std::shared_ptr<agent_async::TaskGroup> tasks_ = std::make_shared<agent_async::TaskGroup>();
  std::shared_ptr<std::atomic<bool>> durable_writes_open_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<auth::KeyVerifier> key_verifier_;
  std::shared_ptr<agent_storage::Storage> dag_durability_storage_;
  std::shared_ptr<const agent_async::Clock> clock_;
  schedule::ScheduleDriverHandle schedule_driver_;
  std::shared_ptr<outbound_bus::OutboundBus> outbound_bus_;
  workflow::WorkerCrashHook worker_crash_hook_;
  std::shared_ptr<llm::InlineProviderCache> inline_provider_cache_ = std::make_shared<llm::InlineProviderCache>();
  std::shared_ptr<workflow::RunLayoutCache> run_layouts_ = std::make_shared<workflow::RunLayoutCache>();
};

}  // namespace agent_runtime::server
