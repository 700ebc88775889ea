/*
 * Decides which stores the runtime server uses and attaches them. choose_stores first asks
 * database_needed whether any of the seven storage settings is "db" or durability is on. If not,
 * without_database refuses a non-blank administrator key and installs a bounded in-memory audit
 * store. Otherwise it reads the URL, then opens, migrates and reads the default organisation of
 * one shared store. attach then passes the server by value through each with_* builder: first the
 * components chosen by settings, then the ones always attached. The opened database comes back
 * alongside the server in StoresChosen.
 */
#include "start/start_stores.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent_log/dispatch.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "agent_runtime/audit/db_audit_store.hpp"
#include "agent_runtime/audit/in_memory_audit_store.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/budget/budget_tracker.hpp"
#include "agent_runtime/conversation/conversation_manager.hpp"
#include "agent_runtime/permission_store/db_permission_store.hpp"
#include "agent_runtime/schedule/db_schedule_store.hpp"
#include "agent_runtime/sessions/session_manager.hpp"
#include "agent_runtime/webhook/db_dynamic_webhook_store.hpp"
#include "agent_storage/open.hpp"
#include "agent_storage/url_redaction.hpp"
#include "lib/storage_failure.hpp"

namespace quelmo::start {
namespace {

using agent_cli::CommandError;
using agent_cli::storage_failure;
using agent_runtime::server::RuntimeServer;

// The log target of every line this file writes; log_attached is its only user.
constexpr std::string_view kTarget = "quelmo";
// The exact, case-sensitive value that selects the database; "DB" or " db" compare unequal and
// leave that component off the database.
constexpr std::string_view kDatabase = "db";

// The line logged once a component is attached to the database at `shown_url`.
void log_attached(std::string_view component, std::string_view shown_url) {
  agent_log::info(kTarget, fmt::format("{}: DB ({})", component, shown_url));
}

// The runtime without a database.
std::expected<StoresChosen, CommandError> without_database(RuntimeServer server, const StoreSettings& settings,
                                                           const EnvironmentLookup& environment) {
  // The key causes a refusal only when it is present, valid UTF-8 and not all white space. A blank
  // or non-UTF-8 value lets the in-memory path go on.
  const std::optional<std::string> admin_key = environment("QUELMO_ADMIN_API_KEY");
  if (admin_key && agent_proto::text::is_valid_utf8(*admin_key) &&
      !agent_proto::text::trim_white_space(*admin_key).empty()) {
    return std::unexpected(CommandError(
        "QUELMO_ADMIN_API_KEY is set but no DB-backed storage is configured. The admin api_key needs a persistent "
        "`api_keys` table to live in. Set QUELMO_DATABASE_URL and at least one *_STORAGE=db env var (the Docker "
        "image does this automatically; bare-metal binaries must opt in)."));
  }
  // The capacity is a uint64 setting cast to size_t; this store goes in through with_audit_store
  // in place of a database one.
  auto audit = std::make_shared<agent_runtime::audit::InMemoryAuditStore>(
      static_cast<std::size_t>(settings.audit_in_memory_capacity));
  // The database member is left empty, which is how the caller tells this path from the database
  // one.
  return StoresChosen{std::move(server).with_audit_store(std::move(audit)), std::nullopt};
}

// The database-backed components attached to `database`, in the fixed order.
agent_async::Task<RuntimeServer> attach(RuntimeServer server, StoreSettings settings, OpenDatabase database) {
  // Redacted once and reused for every log line, so none of these lines prints the URL as read.
  const std::string shown_url = agent_storage::redact_database_url(database.url);
  const auto& storage = database.storage;
  // Each optional component is attached only when its setting is exactly "db"; otherwise the
  // server keeps that component as it was.
  if (settings.session_storage == kDatabase) {
    server = std::move(server).with_session_manager(
        agent_runtime::sessions::SessionManager::with_db(storage, database.default_org_id));
    log_attached("Session storage", shown_url);
  }
  if (settings.budget_storage == kDatabase) {
    // The per-call token limit comes first and the organisation sits between the store and the two
    // dollar limits, soft then hard.
    server = std::move(server).with_budget_tracker(agent_runtime::budget::BudgetTracker::with_db(
        settings.budget_per_call_max_tokens, storage, database.default_org_id, settings.budget_soft_limit_usd,
        settings.budget_hard_limit_usd));
    log_attached("Budget storage", shown_url);
  }
  if (settings.permissions_storage == kDatabase) {
    server = std::move(server).with_permission_store(
        std::make_shared<agent_runtime::permission_store::DbPermissionStore>(storage));
    log_attached("Permissions storage", shown_url);
  }
  if (settings.audit_storage == kDatabase) {
    server = std::move(server).with_audit_store(std::make_shared<agent_runtime::audit::DbAuditStore>(storage));
    log_attached("Audit storage", shown_url);
  }
  if (settings.webhook_storage == kDatabase) {
    server = std::move(server).with_dynamic_webhook_store(
        std::make_shared<agent_runtime::webhook::DbDynamicWebhookStore>(storage));
    log_attached("Webhook storage", shown_url);
  }
  if (settings.event_bus_storage == kDatabase) {
    // The event bus is given the storage itself rather than a store object built on it.
    server = std::move(server).with_outbound_bus_storage(storage);
    log_attached("Event bus storage", shown_url);
  }
  if (settings.schedule_storage == kDatabase) {
    server = std::move(server).with_schedule_store(std::make_shared<agent_runtime::schedule::DbScheduleStore>(storage));
    log_attached("Schedule storage", shown_url);
  }
  // From here on attachment ignores the settings. A server that needed the database only because
  // durability is on still gets conversation, HITL, DAG and API-key storage on it. Conversations
  // are installed through the existing manager and awaited, not through a builder.
  co_await server.conversations()->install_storage(storage);
  log_attached("Conversation storage", shown_url);
  // This builder is awaited. Its result is held in a temporary and then moved back into `server`.
  RuntimeServer with_ledger = co_await std::move(server).with_hitl_storage(storage);
  server = std::move(with_ledger);
  log_attached("HITL storage", shown_url);
  // Attached whether or not durability_enabled is set.
  server = std::move(server).with_dag_durability_storage(storage);
  log_attached("Durable DAG runs storage", shown_url);
  // Attached last, so the API-key store is database-backed whenever a database was opened.
  server = std::move(server).with_api_key_store(std::make_shared<agent_runtime::auth::DbBackedApiKeyStore>(storage));
  log_attached("API-key store", shown_url);
  co_return server;
}

}  // namespace

// Copies each value out of `config`, so later changes to the configuration do not reach the
// settings.
StoreSettings StoreSettings::of(const agent_runtime::config::RuntimeConfig& config) {
  StoreSettings settings;
  settings.session_storage = config.session.storage;
  settings.budget_storage = config.budget.storage;
  settings.permissions_storage = config.permissions.storage;
  settings.audit_storage = config.audit.storage;
  settings.webhook_storage = config.webhook.storage;
  settings.event_bus_storage = config.event_bus.storage;
  settings.schedule_storage = config.schedule.storage;
  settings.durability_enabled = config.durability.enabled;
  settings.budget_per_call_max_tokens = config.budget.per_call_max_tokens;
  settings.budget_soft_limit_usd = config.budget.soft_limit_usd;
  settings.budget_hard_limit_usd = config.budget.hard_limit_usd;
  settings.audit_in_memory_capacity = config.audit.in_memory_capacity;
  return settings;
}

// Walks the seven storage strings through pointers to avoid copying them; the first "db" answers
// true. Example: all seven set to something other than "db" with durability on gives true, so
// choose_stores opens the database yet attaches none of the optional stores.
bool database_needed(const StoreSettings& settings) {
  for (const std::string* storage :
       {&settings.session_storage, &settings.budget_storage, &settings.permissions_storage, &settings.audit_storage,
        &settings.webhook_storage, &settings.event_bus_storage, &settings.schedule_storage}) {
    if (*storage == kDatabase) return true;
  }
  return settings.durability_enabled;
}

agent_async::Task<std::expected<StoresChosen, CommandError>> choose_stores(
    RuntimeServer server, StoreSettings settings, EnvironmentLookup environment,
    std::shared_ptr<agent_async::BlockingPool> blocking) {
  // Without a database the result is ready at once; QUELMO_DATABASE_URL is never read and
  // `blocking` goes unused.
  if (!database_needed(settings)) co_return without_database(std::move(server), settings, environment);

  std::optional<std::string> url = environment("QUELMO_DATABASE_URL");
  // An unset or non-UTF-8 URL is refused before anything is opened.
  if (!url || !agent_proto::text::is_valid_utf8(*url)) {
    co_return std::unexpected(
        CommandError("session.storage, budget.storage, permissions.storage, audit.storage, webhook.storage, or "
                     "event_bus.storage = \"db\" requires QUELMO_DATABASE_URL to be set"));
  }
  // Open, migrate and default organisation run in this order, and each failure returns at once
  // with its step's label. storage_failure is handed the URL as read.
  auto opened = co_await agent_storage::open(*url, std::move(blocking));
  if (!opened) co_return std::unexpected(storage_failure("open storage", opened.error(), *url));
  std::shared_ptr<agent_storage::Storage> storage = std::move(*opened);
  auto migrated = co_await storage->migrate();
  if (!migrated) co_return std::unexpected(storage_failure("migrate storage", migrated.error(), *url));
  auto org = co_await storage->default_org_id();
  if (!org) co_return std::unexpected(storage_failure("default org", org.error(), *url));

  // The URL is kept as read; the redacted form exists only inside attach.
  OpenDatabase database{std::move(storage), std::move(*org), std::move(*url)};
  // `database` is passed as an lvalue, so attach receives a copy and this one is moved into the
  // result next.
  RuntimeServer attached = co_await attach(std::move(server), std::move(settings), database);
  co_return StoresChosen{std::move(attached), std::move(database)};
}

}  // namespace quelmo::start
