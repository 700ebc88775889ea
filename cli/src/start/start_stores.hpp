#pragma once

// The stores of `quelmo start`: whether the runtime uses a database, and with one, the store
// opened from QUELMO_DATABASE_URL, migrated and shared by every database-backed component of the
// server (one log line per component attached, the URL shown with its password hidden); without
// one, the in-memory audit store and the refusal of an administrator key that would have no
// table to live in. The default organisation is set by the caller once the administrator key has
// been seeded.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_cli/environment.hpp"
#include "agent_runtime/config/runtime_config.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_storage/storage.hpp"

namespace quelmo::start {

// The organisation of a runtime without a database.
inline constexpr std::string_view kSingleTenantOrg = "single-tenant";

// What the stores phase reads of the configuration, copied before the configuration moves into
// the server. A storage setting selects the database only when it is exactly "db".
struct StoreSettings {
  std::string session_storage;
  std::string budget_storage;
  std::string permissions_storage;
  std::string audit_storage;
  std::string webhook_storage;
  std::string event_bus_storage;
  std::string schedule_storage;
  bool durability_enabled = false;
  std::uint64_t budget_per_call_max_tokens = 0;
  double budget_soft_limit_usd = 0;
  double budget_hard_limit_usd = 0;
  std::uint64_t audit_in_memory_capacity = 0;

  [[nodiscard]] static StoreSettings of(const agent_runtime::config::RuntimeConfig& config);
};

// True when one of the seven storage settings is "db" or durability is on.
[[nodiscard]] bool database_needed(const StoreSettings& settings);

// The database of a runtime that has one: the shared store, its default organisation and the
// URL exactly as read.
struct OpenDatabase {
  std::shared_ptr<agent_storage::Storage> storage;
  std::string default_org_id;
  std::string url;
};

// The server with its stores chosen, and the database when there is one.
struct StoresChosen {
  agent_runtime::server::RuntimeServer server;
  std::optional<OpenDatabase> database;
};

// Chooses the stores of `server` by `settings`.
// With a database: reads QUELMO_DATABASE_URL through `environment`, opens the store on
// `blocking`, migrates it, reads its default organisation and attaches, in this order, each of
// the session, budget, permission and audit stores whose setting is "db", then always the
// conversation rooms' storage slot, the approvals ledger, the durable run journal and the API-key
// store, logging after each
// "<Component> storage: DB (<URL, password hidden>)". Errors: QUELMO_DATABASE_URL unset or not
// UTF-8 ("session.storage, budget.storage, permissions.storage, audit.storage, webhook.storage, or
// event_bus.storage = \"db\" requires QUELMO_DATABASE_URL to be set"); "open storage: {}",
// "migrate storage: {}", "default org: {}" with the storage error's text.
// Without: refuses a QUELMO_ADMIN_API_KEY that holds more than white space ("QUELMO_ADMIN_API_KEY
// is set but no DB-backed storage is configured. ...") and replaces the audit store with an
// in-memory one of `audit_in_memory_capacity` entries; QUELMO_DATABASE_URL is not read.
// On failure the server and anything opened are released. Run it on the runtime's io_context,
// before the server starts.
[[nodiscard]] agent_async::Task<std::expected<StoresChosen, agent_cli::CommandError>> choose_stores(
    agent_runtime::server::RuntimeServer server, StoreSettings settings, EnvironmentLookup environment,
    std::shared_ptr<agent_async::BlockingPool> blocking);

}  // namespace quelmo::start
