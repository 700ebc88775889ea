/*
 * Computes migration checksums and runs the migration rules over a MigrationSession.
 * run_migrations takes the session lock and ensures the tracking table exists. check_and_apply
 * then reads the recorded rows and refuses on a half-applied row, a recorded version the list
 * lacks, or a checksum mismatch, before applying each unrecorded migration and storing its
 * duration. Failures become a MigrateError that keeps any DriverError as cause, and
 * migration_failed wraps it into the MigrationFailed StorageError.
 */
#include "sql/migrator.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace agent_storage::sql {

std::vector<std::uint8_t> migration_checksum(std::string_view sql) {
  std::vector<std::uint8_t> digest(48);
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate; the digest then stays all zeros
  // and no recorded checksum will match it, so the run is refused rather than misapplied.
  if (EVP_Digest(sql.data(), sql.size(), digest.data(), &length, EVP_sha384(), nullptr) != 1 || length != 48) {
    std::fill(digest.begin(), digest.end(), 0);
  }
  return digest;
}

error::ErrorSource MigrateError::to_source() const {
  error::ErrorSource source{"migrator", message, nullptr};
  if (driver) {
    // When a driver error is present it becomes the nested cause, so the source chain reads
    // migrator, then driver.
    source.cause = std::make_shared<const error::ErrorSource>(driver->to_source());
  }
  return source;
}

error::StorageError migration_failed(const MigrateError& error) {
  return error::StorageError(error::StorageErrorCode::MigrationFailed,
                             fmt::format("{} migrator failed", kAccessLayerName))
      .with_source(error.to_source());
}

namespace {

MigrateError driver_failure(DriverError driver) {
  // The message is copied out before driver is moved into the result, so it is never read from a
  // moved-from object.
  std::string message = driver.message;
  return MigrateError{std::move(message), std::move(driver)};
}

std::expected<void, MigrateError> check_and_apply(MigrationSession& session, std::span<const Migration> migrations) {
  auto applied = session.applied();
  if (!applied) {
    return std::unexpected(driver_failure(std::move(applied).error()));
  }
  // Failed flags are checked across all rows first; because applied() returns rows ordered by
  // version, the lowest half-applied version is the one reported.
  for (const auto& row : *applied) {
    if (!row.success) {
      return std::unexpected(MigrateError{
          fmt::format("migration {} is partially applied; fix and remove row from `{}` table", row.version,
                      kMigrationsTable),
          std::nullopt});
    }
  }
  // A recorded version missing from the list is refused: with rows 1, 2, 3 and a list of 1, 2, the
  // error names migration 3.
  for (const auto& row : *applied) {
    const bool known = std::any_of(migrations.begin(), migrations.end(),
                                   [&](const Migration& m) { return m.version == row.version; });
    if (!known) {
      return std::unexpected(MigrateError{
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", row.version),
          std::nullopt});
    }
  }
  // Every recorded version is compared before any is applied, so a refusal applies nothing.
  for (const auto& migration : migrations) {
    const auto recorded = std::find_if(applied->begin(), applied->end(),
                                       [&](const AppliedMigration& row) { return row.version == migration.version; });
    if (recorded != applied->end() && recorded->checksum != migration_checksum(migration.sql)) {
      return std::unexpected(MigrateError{
          fmt::format("migration {} was previously applied but has been modified", migration.version), std::nullopt});
    }
  }
  // Migrations apply in list order and recorded ones are skipped. The checksum computed here is
  // what the tracking row stores and what the next run compares.
  for (const auto& migration : migrations) {
    const bool recorded = std::any_of(applied->begin(), applied->end(),
                                      [&](const AppliedMigration& row) { return row.version == migration.version; });
    if (recorded) {
      continue;
    }
    const auto checksum = migration_checksum(migration.sql);
    // The timing uses the monotonic clock and covers only apply, so a wall-clock change cannot
    // produce a negative duration.
    const auto started = std::chrono::steady_clock::now();
    if (auto done = session.apply(migration, checksum); !done) {
      DriverError driver = std::move(done).error();
      return std::unexpected(MigrateError{
          fmt::format("while executing migration {}: {}", migration.version, driver.message), std::move(driver)});
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    // apply has already committed the row with time -1, so a failure here leaves the migration
    // applied but without a recorded time.
    if (auto timed = session.record_time(migration.version, nanos.count()); !timed) {
      return std::unexpected(driver_failure(std::move(timed).error()));
    }
  }
  return {};
}

}  // namespace

std::expected<void, MigrateError> run_migrations(MigrationSession& session, std::span<const Migration> migrations) {
  // The lock comes first: two runners creating the tracking table at once could collide.
  if (auto locked = session.lock(); !locked) {
    return std::unexpected(driver_failure(std::move(locked).error()));
  }
  std::expected<void, MigrateError> outcome;
  if (auto created = session.ensure_table(); !created) {
    outcome = std::unexpected(driver_failure(std::move(created).error()));
  } else {
    outcome = check_and_apply(session, migrations);
  }
  // Unlock runs whatever the outcome, and a failure of the run takes precedence over an unlock
  // failure in what is returned.
  auto unlocked = session.unlock();
  if (!outcome) {
    return outcome;
  }
  if (!unlocked) {
    return std::unexpected(driver_failure(std::move(unlocked).error()));
  }
  return {};
}

}  // namespace agent_storage::sql
