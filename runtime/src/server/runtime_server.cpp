/*
 * Builds the runtime server and keeps the state it shares with its handlers. with_registries
 * assembles each component from the config with in-memory stores. The rvalue with_ methods then
 * swap in other stores, pools or secrets before start; after start, handlers and shutdown reach
 * the server only through const methods. Readiness, the start instant, the WebSocket stop sender
 * and the principals are reached through pointers or locks, so they can change while the server is
 * shared as const.
 */
#include "agent_runtime/server/runtime_server.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_auth/hash.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/codec/message_size_limit.hpp"
#include "agent_runtime/audit/in_memory_audit_store.hpp"
#include "agent_runtime/auth/in_memory_api_key_store.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/conversation/crash_reaction.hpp"
#include "agent_runtime/permission_store/in_memory_permission_store.hpp"
#include "agent_runtime/schedule/in_memory_schedule_store.hpp"
#include "agent_runtime/server/register_authentication.hpp"
#include "agent_runtime/webhook/in_memory_dynamic_webhook_store.hpp"
#include "agent_sandbox/backend/selection.hpp"
#include "server/log_target.hpp"

namespace agent_runtime::server {

namespace {

// The start instant's value before `mark_started`.
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();

// Turns a monotonic reading into signed nanoseconds since the clock's epoch, the form kept in the
// atomic start slot; only differences between two readings carry meaning.
std::int64_t monotonic_nanos(agent_async::MonotonicTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The telemetry bus of the [telemetry] sizes. Its only failure is memory for the ring, which
// ends the process as any allocation failure does.
observability::TelemetryBus make_telemetry(const config::TelemetryConfig& telemetry) {
  auto bus = observability::TelemetryBus::new_with_capacities(telemetry.ring_buffer_size, telemetry.broadcast_capacity);
  // Logs the reason and flushes the log, bounded by kLogFlushBeforeAbort, before aborting, so the
  // cause is not lost with the process.
  if (!bus) {
    agent_log::error(kServerLogTarget, bus.error().text());
    static_cast<void>(agent_log::flush(kLogFlushBeforeAbort));
    std::abort();
  }
  return std::move(*bus);
}

}  // namespace

// schedule_driver_ and outbound_bus_ are built from members initialised above them, so they must
// stay declared after config_, registry_, router_, metrics_, telemetry_ and clock_. The driver
// starts on an in-memory store and the bus with no storage; with_schedule_store and
// with_outbound_bus_storage rebuild them. started_at_ holds kUnset until mark_started.
RuntimeServer::RuntimeServer(config::RuntimeConfig config, registry::Registry registry, router::Router router,
                             budget::BudgetTracker budget, observability::TelemetryBus telemetry,
                             process::ProcessManager process_manager, sessions::SessionManager sessions,
                             observability::MetricsHandle metrics, std::shared_ptr<const agent_async::Clock> clock)
    : config_(std::move(config)),
      registry_(std::move(registry)),
      router_(std::move(router)),
      budget_(std::move(budget)),
      telemetry_(std::move(telemetry)),
      process_manager_(std::move(process_manager)),
      sessions_(std::move(sessions)),
      started_at_(std::make_shared<std::atomic<std::int64_t>>(kUnset)),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)),
      schedule_driver_(schedule::ScheduleDriver::create(config_.schedule,
                                                        std::make_shared<schedule::InMemoryScheduleStore>(clock_),
                                                        metrics_, telemetry_, router_, clock_)),
      outbound_bus_(outbound_bus::OutboundBus::create(registry_, router_, metrics_, telemetry_, nullptr,
                                                      config_.event_bus, clock_, config_.multi_tenant)) {}

RuntimeServer::~RuntimeServer() = default;

RuntimeServer RuntimeServer::with_registries(
    config::RuntimeConfig config, std::shared_ptr<const agent_providers::registry::ProviderRegistry> providers,
    std::shared_ptr<agent_skills::registry::SkillRegistry> skills, std::shared_ptr<agent_async::BlockingPool> blocking,
    std::shared_ptr<const agent_async::Clock> clock) {
  registry::Registry registry;
  router::Router router = router::Router::with_default_timeout(registry, config.timeouts.router_request_ms);

  const config::BudgetConfig& budget_config = config.budget;
  budget::BudgetTracker budget = budget::BudgetTracker::create(
      budget_config.per_call_max_tokens, budget_config.soft_limit_usd, budget_config.hard_limit_usd);
  // The remaining caps of the budget config go onto the tracker after its three global limits are
  // set; with_budget_tracker repeats this for a replacement tracker.
  budget.insert_caps(budget_config);

  observability::TelemetryBus telemetry = make_telemetry(config.telemetry);

  process::ProcessManager process_manager =
      process::ProcessManager::new_full(config.socket_path, config.timeouts.child_process_shutdown_ms,
                                        config.extensions_policy.restart_backoff_jitter, config.sdk.heartbeat_check_ms,
                                        blocking);

  sessions::SessionManager session_manager = sessions::SessionManager::create(config.session.directory, blocking);

  const config::Argon2Config& argon2 = config.auth.argon2;
  // Both calls set the hashing cost and the message size through free functions, not through a
  // member of the server, so their effect does not travel with the server object.
  agent_auth::hash::set_argon2_cost(argon2.memory_kib, argon2.iterations, argon2.parallelism);
  agent_proto::codec::set_max_message_bytes(config.proto.max_message_bytes);

  observability::MetricsHandle metrics = observability::MetricsHandle::create();

  auto sandbox_config = std::make_shared<const agent_sandbox::policy::SandboxConfig>(config.sandbox);
  agent_sandbox::backend::BackendChoice sandbox = agent_sandbox::backend::choose_backend(sandbox_config->backend);

  // Copied out now because `config` is moved into the server by the next statement; the verify
  // cache and audit store are built from these locals afterwards.
  const std::size_t audit_capacity = config.audit.in_memory_capacity;
  const std::size_t verify_capacity = config.auth.verify_cache_capacity;
  const std::uint64_t verify_ttl = config.auth.verify_cache_ttl_secs;

  RuntimeServer server(std::move(config), std::move(registry), std::move(router), std::move(budget),
                       std::move(telemetry), std::move(process_manager), std::move(session_manager),
                       std::move(metrics), std::move(clock));
  // Members the constructor does not take are filled in after it, in an order that matters where
  // one uses another: conversations_ before worker_crash_hook_, and verify_cache_ before
  // key_verifier_.
  server.providers_ = std::move(providers);
  server.skills_ = std::move(skills);
  server.sandbox_config_ = std::move(sandbox_config);
  server.sandbox_backend_ = std::move(sandbox.backend);
  server.permission_store_ = std::make_shared<permission_store::InMemoryPermissionStore>();
  server.audit_store_ = std::make_shared<audit::InMemoryAuditStore>(audit_capacity);
  server.dynamic_webhook_store_ = std::make_shared<webhook::InMemoryDynamicWebhookStore>(server.clock_);
  server.api_key_store_ = std::make_shared<auth::InMemoryApiKeyStore>();
  server.verify_cache_ = agent_auth::verify_cache::VerifyCache::create(verify_capacity, verify_ttl);
  server.conversations_ =
      std::make_shared<conversation::ConversationManager>(server.metrics_, server.telemetry_, server.clock_);
  server.worker_crash_hook_ = conversation::crash_hook(server.conversations_, server.config_.multi_tenant);
  server.hitl_ = std::make_shared<hitl::HitlCoordinator>(blocking);
  // One pool serves both blocking and CPU work until with_cpu_pool gives cpu_ its own.
  server.blocking_ = blocking;
  server.cpu_ = blocking;
  server.child_starts_ =
      std::make_shared<agent_sandbox::ChildStarts>(agent_sandbox::child_start_permits(blocking->size()));
  server.key_verifier_ = std::make_shared<auth::KeyVerifier>(server.verify_cache_, std::move(blocking));
  return server;
}

// Each with_ method works on an rvalue and returns the server by move, so calls chain off
// with_registries, as in with_registries(...).with_audit_store(s).with_api_key_store(k); the
// moved-from object is not to be used again.
RuntimeServer RuntimeServer::with_session_manager(sessions::SessionManager manager) && {
  sessions_ = std::move(manager);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_budget_tracker(budget::BudgetTracker tracker) && {
  tracker.insert_caps(config_.budget);
  budget_ = std::move(tracker);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_permission_store(std::shared_ptr<permission_store::PermissionStore> store) && {
  permission_store_ = std::move(store);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_audit_store(std::shared_ptr<audit::AuditStore> store) && {
  audit_store_ = std::move(store);
  return std::move(*this);
}

// Unlike the other with_ steps, this one must be awaited, because installing storage on hitl_ is
// asynchronous; the server is moved into the coroutine frame so it lives across the await.
agent_async::Task<RuntimeServer> RuntimeServer::with_hitl_storage(std::shared_ptr<agent_storage::Storage> storage) && {
  return install_hitl_storage(std::move(*this), std::move(storage));
}

agent_async::Task<RuntimeServer> RuntimeServer::install_hitl_storage(RuntimeServer server,
                                                                     std::shared_ptr<agent_storage::Storage> storage) {
  co_await server.hitl_->install_storage(std::move(storage));
  co_return std::move(server);
}

RuntimeServer RuntimeServer::with_dag_durability_storage(std::shared_ptr<agent_storage::Storage> storage) && {
  dag_durability_storage_ = std::move(storage);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_api_key_store(std::shared_ptr<auth::ApiKeyStore> store) && {
  api_key_store_ = std::move(store);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_default_org_id(std::string org_id) && {
  default_org_id_ = std::move(org_id);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_sandbox_backend(agent_sandbox::backend::SharedBackend backend) && {
  sandbox_backend_ = std::move(backend);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_worker_crash_hook(workflow::WorkerCrashHook hook) && {
  worker_crash_hook_ = std::move(hook);
  return std::move(*this);
}

// child_starts_ and key_verifier_ were made from the first pool in with_registries. They are
// rebuilt here so the start-permit count follows this pool's size and key verification runs on it.
// verify_cache_ is kept, so cached verifications survive the swap.
RuntimeServer RuntimeServer::with_cpu_pool(std::shared_ptr<agent_async::BlockingPool> pool) && {
  cpu_ = std::move(pool);
  child_starts_ = std::make_shared<agent_sandbox::ChildStarts>(agent_sandbox::child_start_permits(cpu_->size()));
  key_verifier_ = std::make_shared<auth::KeyVerifier>(verify_cache_, cpu_);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_webhook_secret(agent_crypto::secret::Secret secret) && {
  // An empty secret clears webhook_secret_ instead of storing an empty one, so readers tell "no
  // secret" by a null pointer.
  if (secret.empty()) {
    webhook_secret_.reset();
  } else {
    webhook_secret_ = std::make_shared<const agent_crypto::secret::Secret>(std::move(secret));
  }
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_dynamic_webhook_store(std::shared_ptr<webhook::DynamicWebhookStore> store) && {
  dynamic_webhook_store_ = std::move(store);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_schedule_store(std::shared_ptr<schedule::ScheduleStore> store) && {
  // The store is taken only at creation, so the whole driver is rebuilt with the same config,
  // metrics, telemetry, router and clock.
  schedule_driver_ =
      schedule::ScheduleDriver::create(config_.schedule, std::move(store), metrics_, telemetry_, router_, clock_);
  return std::move(*this);
}

RuntimeServer RuntimeServer::with_outbound_bus_storage(std::shared_ptr<agent_storage::Storage> storage) && {
  outbound_bus_ = outbound_bus::OutboundBus::create(registry_, router_, metrics_, telemetry_, std::move(storage),
                                                    config_.event_bus, clock_, config_.multi_tenant);
  return std::move(*this);
}

// ready_ and started_at_ are written through pointers, so these const methods still work on a
// server shared as const after start.
void RuntimeServer::mark_ready() const { ready_->store(true); }

bool RuntimeServer::is_ready() const { return ready_->load(); }

// Only the first call sets the instant. The exchange succeeds only while the slot holds kUnset, so
// a second call at 9 s leaves a start at 2 s in place.
void RuntimeServer::mark_started() const {
  std::int64_t expected = kUnset;
  started_at_->compare_exchange_strong(expected, monotonic_nanos(clock_->monotonic_now()));
}

// Gives whole seconds since mark_started, truncated: started at 2.0e9 ns and read at 9.7e9 ns,
// 7.7e9 ns have passed, which divides down to 7. It answers zero before the start, or when the
// clock reads no later than the start.
std::uint64_t RuntimeServer::uptime_seconds() const {
  const std::int64_t started = started_at_->load();
  if (started == kUnset) return 0;
  const std::int64_t now = monotonic_nanos(clock_->monotonic_now());
  if (now <= started) return 0;
  // `now` is past `started`, so their difference fits in 64 unsigned bits even when the two
  // readings lie on either side of the clock's epoch.
  const auto elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(started);
  return elapsed / 1'000'000'000u;
}

std::size_t RuntimeServer::active_dags() const { return active_dag_count_->load(); }

// The previous sender is moved into `released` and destroyed when the function returns, after the
// lock has gone, so its destructor never runs under the mutex.
void RuntimeServer::store_ws_shutdown(WsShutdownSender sender) const {
  std::optional<WsShutdownSender> released;
  {
    std::lock_guard lock(ws_shutdown_->mutex);
    released = std::exchange(ws_shutdown_->sender, std::move(sender));
  }
}

// Takes the sender out under the lock and sends outside it, so only the first call after
// store_ws_shutdown sends; later calls find nothing and return at once. A failed send is ignored.
agent_async::Task<void> RuntimeServer::signal_ws_shutdown() const {
  std::optional<WsShutdownSender> sender;
  {
    std::lock_guard lock(ws_shutdown_->mutex);
    sender = std::exchange(ws_shutdown_->sender, std::nullopt);
  }
  if (!sender) co_return;
  const bool sent = co_await sender->send(std::monostate{});
  static_cast<void>(sent);
}

agent_async::Task<std::expected<auth::Principal, agent_proto::FrameworkError>> RuntimeServer::authenticate_register(
    std::optional<std::string> api_key) const {
  RegisterAuthentication authentication = register_authentication();
  co_return co_await server::authenticate_register(std::move(authentication), std::move(api_key));
}

RegisterAuthentication RuntimeServer::register_authentication() const {
  return RegisterAuthentication{api_key_store_, key_verifier_, config_.auth.required, default_org_id_};
}

// Principals are keyed by connection handle: a later install for the same handle replaces the
// earlier one, and forget_principal drops it.
void RuntimeServer::install_principal(std::string handle, auth::Principal principal) const {
  principals_->insert_or_assign(std::move(handle), std::move(principal));
}

std::optional<auth::Principal> RuntimeServer::principal_for(std::string_view handle) const {
  return principals_->find(handle);
}

void RuntimeServer::forget_principal(std::string_view handle) const { principals_->erase(handle); }

// Checks `required` against the principal installed for `handle`, through the free require_scope
// over principals_.
std::expected<auth::Principal, agent_proto::FrameworkError> RuntimeServer::require_scope(
    std::string_view handle, agent_auth::scope::Scope required) const {
  return server::require_scope(*principals_, handle, required);
}

agent_async::Task<void> RuntimeServer::record_register_permissions(std::string extension_id,
                                                                   agent_proto::Permissions permissions) const {
  // With no default org there is nothing to file rules under, so registrations record nothing.
  if (!default_org_id_) co_return;
  // Keeps the store alive while the write is awaited, whatever happens to the server.
  const std::shared_ptr<permission_store::PermissionStore> store = permission_store_;
  // A registration that declares nothing (every client connection, whose id is new each time)
  // leaves no rule behind: it removes the id's earlier rule, if any, instead of storing an empty
  // one, so that such connections do not add a rule each.
  if (permissions.fs_paths.empty() && permissions.network.empty() && permissions.env_vars.empty()) {
    const bool removed = co_await store->remove(*default_org_id_, std::move(extension_id));
    static_cast<void>(removed);
    co_return;
  }
  // Otherwise the declared permissions create or replace the rule for this org and extension id;
  // the stored rule that comes back is not used.
  const permission_store::PermissionRule recorded =
      co_await store->upsert(*default_org_id_, std::move(extension_id), std::move(permissions));
  static_cast<void>(recorded);
}

}  // namespace agent_runtime::server
