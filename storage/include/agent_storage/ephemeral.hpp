#pragma once

// The throw-away store: a complete, migrated store of the configured backend that lives for one
// check and leaves nothing behind in the operator's database. For SQLite it is a private
// in-memory database (the configured file is never opened); for PostgreSQL a new schema
// "tmp_" + 32 hex digits inside the configured database, first on every connection's search
// path, dropped with everything in it by `EphemeralCleanup::cleanup`.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/storage.hpp"

namespace agent_storage {

// What must be removed once a throw-away store is no longer needed: nothing (SQLite), or a
// PostgreSQL schema in the database of `base_url`. The caller of `ephemeral_open` owns it;
// `cleanup` consumes it, so it runs at most once.
class EphemeralCleanup {
 public:
  // Nothing to remove.
  EphemeralCleanup() = default;
  // Drop `schema` in the database of `base_url` (the URL without the search-path option).
  EphemeralCleanup(std::string base_url, std::string schema, std::shared_ptr<agent_async::BlockingPool> blocking)
      : target_(Target{std::move(base_url), std::move(schema), std::move(blocking)}) {}

  // Removes what the throw-away store left: nothing for SQLite (succeeds without connecting);
  // for PostgreSQL opens a one-connection pool to `base_url` and runs "DROP SCHEMA IF EXISTS
  // {schema} CASCADE". Does not touch the store itself, which may still be open. Errors
  // (neither retryable): ConnectFailed "ephemeral cleanup: connect to base postgres url
  // failed" (the driver's error as source); QueryFailed "ephemeral cleanup: drop schema
  // failed" (detail "schema").
  [[nodiscard]] agent_async::Task<std::expected<void, StorageError>> cleanup() &&;

  // The schema to drop, when there is one.
  [[nodiscard]] std::optional<std::string_view> schema() const noexcept {
    return target_ ? std::optional<std::string_view>(target_->schema) : std::nullopt;
  }

 private:
  struct Target {
    std::string base_url;
    std::string schema;
    std::shared_ptr<agent_async::BlockingPool> blocking;
  };
  std::optional<Target> target_;
};

// A throw-away store and what removes it.
struct EphemeralStore {
  std::unique_ptr<Storage> store;
  EphemeralCleanup cleanup;
};

// Makes a throw-away store of `url`'s backend, migrated once. SQLite: connects to
// "sqlite::memory:" (the path and options of `url` play no part). PostgreSQL: makes a new
// schema name, opens a one-connection pool to `url` and creates the schema, then connects the
// store to `attach_pg_search_path(url, schema)` and migrates it. Errors: those of
// `Backend::detect`, of the backend's connect and of `migrate`, unchanged; ConnectFailed
// "ephemeral_open: connect to base postgres url failed" and QueryFailed "ephemeral_open: create
// schema failed" (detail "schema"), neither retryable. When the store's connect or migration
// fails after the schema was created, the schema is dropped again before the error returns, so
// a failed open leaves nothing behind. Driver calls run on `blocking`.
[[nodiscard]] agent_async::Task<std::expected<EphemeralStore, StorageError>> ephemeral_open(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking);

// `url` with the PostgreSQL connection option that puts `schema` first on the search path:
// "?" (or "&" when `url` holds a "?" anywhere), then "options=-c%20search_path%3D", the
// schema as given, and "%2Cpublic". Pure; cannot fail.
[[nodiscard]] std::string attach_pg_search_path(std::string_view url, std::string_view schema);

// A new throw-away schema name: "tmp_" and 32 lower-case hexadecimal digits of a random
// version-4 UUID. Errors: the random source's description when it cannot be read.
[[nodiscard]] std::expected<std::string, std::string> new_ephemeral_schema_name();

}  // namespace agent_storage
