#include "sqlite/sqlite_storage.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_storage/url_redaction.hpp"
#include "sql/migrator.hpp"
#include "sql/orgs.hpp"
#include "sql/timestamps.hpp"
#include "sqlite/migrations.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/url_options.hpp"

namespace agent_storage::sqlite {

// A statement that breaks a constraint of the schema meets the same refusal when it is repeated.
StorageError query_err(const DriverError& error) {
  return StorageError::query_failed("sqlite", error.to_source()).with_retryable(!error.is_constraint_violation());
}

namespace {

// Every connection of a store runs with these settings, whatever the URL said.
std::expected<Connection, DriverError> open_configured(const OpenOptions& options) {
  auto connection = Connection::open(options);
  if (!connection) {
    return connection;
  }
  if (auto busy = connection->set_busy_timeout(5000); !busy) {
    return std::unexpected(std::move(busy).error());
  }
  auto configured = connection->execute_script(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  if (!configured) {
    DriverError error = std::move(configured).error();
    error.kind = DriverError::Kind::connection;
    return std::unexpected(std::move(error));
  }
  return connection;
}

// The migration runner's statements in SQLite. The pool's single connection is held for the
// whole run, so no other statement of the process interleaves; each version runs in an
// immediate transaction of its own (not through the write queue, whose shared transaction
// would join versions that must commit one by one), so another process migrating the same
// file waits for it.
class SqliteMigrationSession final : public sql::MigrationSession {
 public:
  explicit SqliteMigrationSession(Connection& connection) : connection_(connection) {}

  std::expected<void, DriverError> ensure_table() override {
    return connection_.execute_script(
        "CREATE TABLE IF NOT EXISTS _quelmo_migrations (\n"
        "    version BIGINT PRIMARY KEY,\n"
        "    description TEXT NOT NULL,\n"
        "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
        "    success BOOLEAN NOT NULL,\n"
        "    checksum BLOB NOT NULL,\n"
        "    execution_time BIGINT NOT NULL\n"
        ");");
  }

  std::expected<void, DriverError> lock() override { return {}; }
  std::expected<void, DriverError> unlock() override { return {}; }

  std::expected<std::vector<sql::AppliedMigration>, DriverError> applied() override {
    auto statement = connection_.prepare("SELECT version, checksum, success FROM _quelmo_migrations ORDER BY version");
    if (!statement) {
      return std::unexpected(std::move(statement).error());
    }
    std::vector<sql::AppliedMigration> rows;
    for (;;) {
      auto row = statement->step();
      if (!row) {
        return std::unexpected(std::move(row).error());
      }
      if (!*row) {
        return rows;
      }
      auto version = statement->int64("version");
      auto checksum = statement->blob("checksum");
      auto success = statement->int64("success");
      if (!version || !checksum || !success) {
        return std::unexpected(!version ? version.error() : !checksum ? checksum.error() : success.error());
      }
      rows.push_back(sql::AppliedMigration{*version, std::move(*checksum), *success != 0});
    }
  }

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
        "VALUES (?, ?, 1, ?, -1)",
        {migration.version, std::string(migration.description),
         std::vector<std::uint8_t>(checksum.begin(), checksum.end())});
    if (!recorded) {
      return std::unexpected(std::move(recorded).error());
    }
    return transaction->commit();
  }

  std::expected<void, DriverError> record_time(std::int64_t version, std::int64_t nanos) override {
    auto updated = connection_.execute("UPDATE _quelmo_migrations SET execution_time = ? WHERE version = ?",
                                       {nanos, version});
    if (!updated) {
      return std::unexpected(std::move(updated).error());
    }
    return {};
  }

 private:
  Connection& connection_;
};

}  // namespace

agent_async::Task<std::expected<std::unique_ptr<SqliteStorage>, StorageError>> SqliteStorage::connect(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto options = parse_url(url);
  if (!options) {
    co_return std::unexpected(StorageError(StorageErrorCode::InvalidUrl, "sqlite URL could not be parsed")
                                  .with_detail("url", redact_database_url(url))
                                  .with_source(options.error().to_source()));
  }
  // The store's settings override the URL's: a missing database file is always created.
  options->create = true;
  sql::PoolSettings settings;
  settings.max_connections = 1;
  // The test query ("SELECT 1") touches no file and so cannot fail on a connection that opened:
  // a SQLite connection is not lost the way a server's is, and the test would cost every commit.
  settings.test_before_acquire = false;
  if (options->in_memory) {
    // The database is the connection: closing it for idleness or age would lose the data.
    settings.idle_timeout.reset();
    settings.max_lifetime.reset();
  }
  auto pool = SqlitePool::create(
      "sqlite", settings, [opts = *options] { return open_configured(opts); },
      [](Connection& connection) { return connection.ping(); });
  std::optional<DriverError> failure;
  std::function<void()> probe = [&] {
    auto lease = pool->acquire();
    if (!lease) {
      failure = std::move(lease).error();
    }
  };
  co_await blocking->run(std::move(probe));
  std::unique_ptr<SqliteStorage> store;
  if (!failure) {
    try {
      store = std::make_unique<SqliteStorage>(pool, blocking);
    } catch (const std::system_error& error) {
      failure = DriverError{DriverError::Kind::connection, "sqlite", 0, {}, {},
                            std::string("could not start the writer thread: ") + error.what()};
    }
  }
  if (failure) {
    co_return std::unexpected(StorageError(StorageErrorCode::ConnectFailed, "could not open sqlite database")
                                  .with_detail("url", redact_database_url(url))
                                  .with_source(failure->to_source())
                                  .with_retryable(true));
  }
  co_return store;
}

StorageResult<void> SqliteStorage::migrate() {
  std::optional<std::expected<void, StorageError>> outcome;
  std::function<void()> work = [&] {
    auto lease = pool_->acquire();
    if (!lease) {
      outcome.emplace(std::unexpected(sql::migration_failed(sql::MigrateError{lease.error().message, lease.error()})));
      return;
    }
    SqliteMigrationSession session(**lease);
    auto ran = sql::run_migrations(session, migrations());
    if (!ran) {
      outcome.emplace(std::unexpected(sql::migration_failed(ran.error())));
      return;
    }
    outcome.emplace();
  };
  co_await blocking_->run(std::move(work));
  if (!*outcome) {
    co_return std::move(*outcome);
  }
  // The default organisation is inserted as one write of the write queue.
  co_return co_await write<void>(sql::ensure_default_org<Driver>);
}

}  // namespace agent_storage::sqlite
