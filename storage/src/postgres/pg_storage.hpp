#pragma once

// The PostgreSQL backend: a pool of up to eight connections to one database, opened on demand,
// and nothing else (no cache, no counter, no lock of its own). A URL may carry server settings
// in its "options" parameter, applied to every connection (the throw-away store sets its search
// path this way). Each operation runs its statements on one pooled connection, on the blocking
// pool; up to eight operations run at once. Operations made of several statements run in one
// transaction where they must be atomic (charging and resetting budgets, rotating endpoint
// credentials, each batch of a prune, deleting a room, appending a turn); the others rely on
// the database's unique keys rather than on earlier reads.
// Values are always bound, never spliced into SQL; a duplicate key is recognised by SQLSTATE
// 23505 and the name of the unique index, never by the English text.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/storage.hpp"
#include "postgres/connection.hpp"
#include "postgres/driver.hpp"
#include "postgres/rows.hpp"
#include "sql/pool.hpp"
#include "sql/tenant_families.hpp"
#include "sql/with_connection.hpp"

namespace agent_storage::postgres {

using PgPool = sql::Pool<Connection>;

// The pool settings of a PostgreSQL store, with at most `max_connections` connections.
[[nodiscard]] sql::PoolSettings pool_settings(std::size_t max_connections);

// A pool to `url` with `settings`, proven usable by taking one connection within the acquire
// time-out and giving it back. Errors: the driver's error of that first connection. Blocks:
// runs on the blocking pool.
[[nodiscard]] std::expected<std::shared_ptr<PgPool>, DriverError> open_pool(const std::string& url,
                                                                             const sql::PoolSettings& settings);
// `open_pool` with the store's settings and at most `max_connections`.
[[nodiscard]] std::expected<std::shared_ptr<PgPool>, DriverError> open_pool(const std::string& url,
                                                                             std::size_t max_connections);

class PgStorage final : public sql::TenantFamilies<PgStorage, Driver> {
 public:
  // Opens the store of a "postgres:" or "postgresql:" URL (pool of at most 8) and proves it
  // usable by taking and returning one connection. Does not migrate. Errors: InvalidUrl
  // "postgres URL could not be parsed" (detail "url", password hidden; the parser's error as
  // source); ConnectFailed "could not open postgres database" (detail "url", password hidden;
  // the driver's error as source; retryable), at the latest after the 30 s time-out.
  [[nodiscard]] static agent_async::Task<std::expected<std::unique_ptr<PgStorage>, StorageError>> connect(
      std::string url, std::shared_ptr<agent_async::BlockingPool> blocking);

  PgStorage(std::shared_ptr<PgPool> pool, std::shared_ptr<agent_async::BlockingPool> blocking)
      : pool_(std::move(pool)), blocking_(std::move(blocking)) {}

  // Runs the migrations under a database-wide advisory lock held on one connection (a second
  // migrator, of this or another process, waits for the first), then seeds the default
  // organisation outside the lock when no organisation is marked default; a migrator whose
  // seeding loses to another's takes the winner's organisation. Contract: `Storage`.
  StorageResult<void> migrate() override;

  // The organisation-owned families (`sql::OrgFamilies`) and the dynamic webhooks, event-bus
  // events, schedules, durable runs, conversations with their turns and the approvals
  // (`sql::TenantFamilies`) are the shared families' operations. Here a budget charge or reset,
  // a rotation of endpoint credentials, each batch of a prune, deleting a room and appending a
  // turn each run in one transaction; appending takes an advisory lock on the room first, so concurrent
  // appends to one room are numbered one after another.

 private:
  // Runs `body` with one pooled connection on the blocking pool.
  template <typename T>
  StorageResult<T> run(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return sql::with_connection<T, Connection>(*blocking_, *pool_, "postgres", std::move(body));
  }

  // What the shared families run (sql/org_families.hpp): a write is `run`; an atomic write
  // runs `body` with one pooled connection inside one transaction, committed when it succeeds
  // and rolled back when it fails; a bulk write (a batch of a prune) and a heavy write are atomic
  // writes.
  friend class sql::OrgFamilies<PgStorage, Driver>;

  template <typename T>
  StorageResult<T> write(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return run<T>(std::move(body));
  }
  template <typename T>
  StorageResult<T> write_atomically(std::function<std::expected<T, StorageError>(Connection&)> body) {
    std::function<std::expected<T, StorageError>(Connection&)> atomic = [body = std::move(body)](Connection& connection) {
      std::function<std::expected<T, StorageError>()> inner = [&body, &connection] { return body(connection); };
      return in_transaction<T>(connection, inner);
    };
    return run<T>(std::move(atomic));
  }
  // A heavy write is an atomic write: it runs on the blocking pool as every write does.
  template <typename T>
  StorageResult<T> write_heavy(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return write_atomically<T>(std::move(body));
  }
  template <typename T>
  StorageResult<T> write_bulk(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return write_atomically<T>(std::move(body));
  }

  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
};

}  // namespace agent_storage::postgres

namespace agent_storage::sql {

// Instantiated once each, in postgres/org_families.cpp and postgres/tenant_families.cpp.
extern template class OrgFamilies<postgres::PgStorage, postgres::Driver>;
extern template class TenantFamilies<postgres::PgStorage, postgres::Driver>;

}  // namespace agent_storage::sql
