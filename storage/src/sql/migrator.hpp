#pragma once

// The migration runner: brings a database's schema up to the program's list of numbered
// migrations and records each applied one (version, description, a SHA-384 checksum of its SQL
// text, a success flag and the time it took) in a tracking table of its own. It applies each
// missing version in its own transaction, in ascending order, and refuses to go on when a
// recorded version is half applied, unknown to the program, or recorded with another
// checksum: a shipped migration's text is frozen. The engine-specific statements live behind
// `MigrationSession`; this file holds the rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_storage/error.hpp"
#include "sql/driver_error.hpp"

namespace agent_storage::sql {

// The tracking table's name, in both engines.
inline constexpr std::string_view kMigrationsTable = "_quelmo_migrations";
// The access layer's name, which forms the message "quelmo-sql migrator failed".
inline constexpr std::string_view kAccessLayerName = "quelmo-sql";

struct Migration {
  std::int64_t version = 0;
  std::string_view description;
  std::string_view sql;  // comment lines, then statements; all of it enters the checksum
};

// The 48-byte SHA-384 digest of `sql` as written.
[[nodiscard]] std::vector<std::uint8_t> migration_checksum(std::string_view sql);

struct AppliedMigration {
  std::int64_t version = 0;
  std::vector<std::uint8_t> checksum;
  bool success = false;
};

// The statements of one engine, on one connection held for the whole run.
class MigrationSession {
 public:
  virtual ~MigrationSession() = default;
  // Creates the tracking table when it does not exist.
  [[nodiscard]] virtual std::expected<void, DriverError> ensure_table() = 0;
  // Takes the engine's lock against concurrent runners (where it has one) and releases it.
  [[nodiscard]] virtual std::expected<void, DriverError> lock() = 0;
  [[nodiscard]] virtual std::expected<void, DriverError> unlock() = 0;
  // Every tracking row, ordered by version.
  [[nodiscard]] virtual std::expected<std::vector<AppliedMigration>, DriverError> applied() = 0;
  // In one transaction: runs the migration's SQL and inserts its tracking row (success true,
  // execution time -1). Rolls back on failure.
  [[nodiscard]] virtual std::expected<void, DriverError> apply(const Migration& migration,
                                                               std::span<const std::uint8_t> checksum) = 0;
  // Records how long the migration took, in nanoseconds.
  [[nodiscard]] virtual std::expected<void, DriverError> record_time(std::int64_t version, std::int64_t nanos) = 0;
};

// The runner's refusal or failure: a text naming the version concerned, and the driver's
// error when one caused it.
struct MigrateError {
  std::string message;
  std::optional<DriverError> driver;

  // The runner's error as the source of the `StorageError`: kind "migrator", with the
  // driver's error as its cause.
  [[nodiscard]] error::ErrorSource to_source() const;
};

// Runs `migrations` (ascending versions) on `session`: takes the lock, creates the tracking
// table, refuses a half-applied version ("migration {v} is partially applied; fix and remove row
// from `_quelmo_migrations` table", the lowest one), a recorded version the list lacks
// ("migration {v} was previously applied but is missing in the resolved migrations") and a
// changed checksum ("migration {v} was previously applied but has been modified"), then
// applies each missing version ("while executing migration {v}: {driver text}" on failure).
// Versions applied before a failure stay applied. Blocks.
[[nodiscard]] std::expected<void, MigrateError> run_migrations(MigrationSession& session,
                                                              std::span<const Migration> migrations);

// The `StorageError` of a failed run: MigrationFailed "quelmo-sql migrator failed", no
// details, not retryable, the runner's error as source.
[[nodiscard]] error::StorageError migration_failed(const MigrateError& error);

}  // namespace agent_storage::sql
