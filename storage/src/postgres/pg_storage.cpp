/*
 * Connects PgStorage to PostgreSQL and brings the schema up to date. connect checks the URL, then
 * opens a pool of up to eight connections on the blocking pool and proves it by leasing one before
 * building a PgStorage from it. migrate leases one connection, wraps it in a PgMigrationSession
 * and passes the session with migrations() to sql::run_migrations. Only after that succeeds does
 * it insert the default organisation. The session borrows the leased connection, so every
 * migration statement, the advisory lock included, runs on that one connection.
 */
#include "postgres/pg_storage.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_storage/url_redaction.hpp"
#include "postgres/migrations.hpp"
#include "postgres/rows.hpp"
#include "sql/migrator.hpp"
#include "sql/orgs.hpp"

namespace agent_storage::postgres {

namespace {

// The key of the advisory lock every migrator of a database takes: "quelmo" in ASCII.
constexpr std::int64_t kMigrationLockKey = 0x7175656C6D6F;

// The migration runner's statements in PostgreSQL, on one connection held for the whole run.
// The advisory lock is the database's, not the schema's: migrators of every schema of one
// database run one after another.
class PgMigrationSession final : public sql::MigrationSession {
 public:
  explicit PgMigrationSession(Connection& connection) : connection_(connection) {}

  // version is the primary key, so recording a version twice fails; execution_time is filled in
  // afterwards by record_time.
  std::expected<void, DriverError> ensure_table() override {
    return connection_.execute_script(
        "CREATE TABLE IF NOT EXISTS _quelmo_migrations (\n"
        "    version BIGINT PRIMARY KEY,\n"
        "    description TEXT NOT NULL,\n"
        "    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
        "    success BOOLEAN NOT NULL,\n"
        "    checksum BYTEA NOT NULL,\n"
        "    execution_time BIGINT NOT NULL\n"
        ");");
  }

  // pg_advisory_lock waits until the lock is free and holds it for the session until it is
  // unlocked or the connection closes.
  std::expected<void, DriverError> lock() override {
    return discard_count(connection_.execute("SELECT pg_advisory_lock($1)", {kMigrationLockKey}));
  }

  std::expected<void, DriverError> unlock() override {
    return discard_count(connection_.execute("SELECT pg_advisory_unlock($1)", {kMigrationLockKey}));
  }

  std::expected<std::vector<sql::AppliedMigration>, DriverError> applied() override {
    // Ordered by version, so rows come back lowest first.
    auto result = connection_.query("SELECT version, checksum, success FROM _quelmo_migrations ORDER BY version", {});
    if (!result) {
      return std::unexpected(std::move(result).error());
    }
    std::vector<sql::AppliedMigration> rows;
    for (int i = 0; i < result->rows(); ++i) {
      const Row row = result->row(i);
      auto version = row.int64("version");
      auto checksum = row.blob("checksum");
      auto success = row.boolean("success");
      if (!version || !checksum || !success) {
        // Reports the first column that fails to decode, checking version, then checksum, then
        // success.
        return std::unexpected(!version ? version.error() : !checksum ? checksum.error() : success.error());
      }
      rows.push_back(sql::AppliedMigration{*version, std::move(*checksum), *success});
    }
    return rows;
  }

  // The script and its tracking row commit together at the end, so a failure in either leaves
  // neither committed.
  std::expected<void, DriverError> apply(const sql::Migration& migration,
                                         std::span<const std::uint8_t> checksum) override {
    auto transaction = Transaction::begin(connection_);
    if (!transaction) {
      return std::unexpected(std::move(transaction).error());
    }
    if (auto ran = connection_.execute_script(migration.sql); !ran) {
      return ran;
    }
    auto recorded = connection_.execute(
        "INSERT INTO _quelmo_migrations (version, description, success, checksum, execution_time) "
        "VALUES ($1, $2, TRUE, $3, -1)",
        {migration.version, std::string(migration.description), Bytes(checksum.begin(), checksum.end())});
    if (!recorded) {
      return std::unexpected(std::move(recorded).error());
    }
    return transaction->commit();
  }

  // Overwrites the -1 written by apply with the measured duration in nanoseconds.
  std::expected<void, DriverError> record_time(std::int64_t version, std::int64_t nanos) override {
    return discard_count(
        connection_.execute("UPDATE _quelmo_migrations SET execution_time = $1 WHERE version = $2", {nanos, version}));
  }

 private:
  // Drops the affected-row count and keeps only the error.
  static std::expected<void, DriverError> discard_count(std::expected<std::int64_t, DriverError> ran) {
    if (!ran) {
      return std::unexpected(std::move(ran).error());
    }
    return {};
  }

  Connection& connection_;
};

}  // namespace

// Only max_connections is set; every other setting keeps the PoolSettings default.
sql::PoolSettings pool_settings(std::size_t max_connections) {
  sql::PoolSettings settings;
  settings.max_connections = max_connections;
  return settings;
}

std::expected<std::shared_ptr<PgPool>, DriverError> open_pool(const std::string& url, std::size_t max_connections) {
  return open_pool(url, pool_settings(max_connections));
}

std::expected<std::shared_ptr<PgPool>, DriverError> open_pool(const std::string& url,
                                                              const sql::PoolSettings& settings) {
  // The factory captures the URL by value, so connections opened later reuse it; the second
  // function checks a connection with ping.
  auto pool = PgPool::create(
      "postgres", settings, [url] { return Connection::open(url); },
      [](Connection& connection) { return connection.ping(); });
  // Leasing one connection at once reports an unreachable server or refused login here instead of
  // at first use.
  auto lease = pool->acquire();
  if (!lease) {
    return std::unexpected(std::move(lease).error());
  }
  return pool;
}

agent_async::Task<std::expected<std::unique_ptr<PgStorage>, StorageError>> PgStorage::connect(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  // The URL is checked before any connection is tried, and the error detail carries only the
  // redacted URL.
  if (auto checked = check_url(url); !checked) {
    co_return std::unexpected(StorageError(StorageErrorCode::InvalidUrl, "postgres URL could not be parsed")
                                  .with_detail("url", redact_database_url(url))
                                  .with_source(checked.error().to_source()));
  }
  std::optional<std::expected<std::shared_ptr<PgPool>, DriverError>> opened;
  // opened is captured by reference and is read only after the awaited run has finished with it.
  std::function<void()> work = [&] { opened.emplace(open_pool(url, 8)); };
  co_await blocking->run(std::move(work));
  if (!*opened) {
    // A connect failure is marked retryable; an unparsable URL is not.
    co_return std::unexpected(StorageError(StorageErrorCode::ConnectFailed, "could not open postgres database")
                                  .with_detail("url", redact_database_url(url))
                                  .with_source(opened->error().to_source())
                                  .with_retryable(true));
  }
  co_return std::make_unique<PgStorage>(std::move(**opened), std::move(blocking));
}

StorageResult<void> PgStorage::migrate() {
  std::optional<std::expected<void, StorageError>> outcome;
  // Runs on the blocking pool and reports through outcome, which is read only after run is
  // awaited.
  std::function<void()> work = [&] {
    auto lease = pool_->acquire();
    if (!lease) {
      outcome.emplace(std::unexpected(sql::migration_failed(sql::MigrateError{lease.error().message, lease.error()})));
      return;
    }
    // The session holds a reference to the leased connection and must not outlive lease.
    PgMigrationSession session(**lease);
    auto ran = sql::run_migrations(session, migrations());
    if (!ran) {
      // The connection may still hold the advisory lock or an aborted transaction; it is
      // closed rather than handed out again, which releases both.
      lease->mark_broken();
      outcome.emplace(std::unexpected(sql::migration_failed(ran.error())));
      return;
    }
    outcome.emplace();
  };
  co_await blocking_->run(std::move(work));
  // A failed migration returns before the default organisation is inserted.
  if (!*outcome) {
    co_return std::move(*outcome);
  }
  // The default organisation is inserted without a transaction.
  co_return co_await run<void>(sql::ensure_default_org<Driver>);
}

}  // namespace agent_storage::postgres
