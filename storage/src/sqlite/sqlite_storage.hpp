#pragma once

// The SQLite backend: one database (a file, or a private in-memory database) behind a pool of
// exactly one connection, so every statement of the process runs one after another in arrival
// order. File databases run with journal mode WAL, synchronous NORMAL, a busy time-out of 5 s
// and foreign keys on (the cascades depend on it); the file is created when missing. An
// in-memory database lives in its one connection, which the pool never closes, for as long as
// the store lives. Reads run on the blocking pool and take the connection directly. Writes go
// through the write queue, which commits a few writes on their submitter's thread when the
// connection is free and no other connection holds the database's write lock (it never waits
// for that lock there), and hands writes that gather, the batches of a prune, and writes that
// meet the lock taken to its writer thread, which commits them in one shared transaction (each
// in a savepoint of its own); the writer thread also runs the checkpoints of the write-ahead
// log. A prune deletes in batches, each committed on its own.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "agent_storage/storage.hpp"
#include "sql/pool.hpp"
#include "sql/tenant_families.hpp"
#include "sql/timestamps.hpp"
#include "sql/with_connection.hpp"
#include "sqlite/connection.hpp"
#include "sqlite/driver.hpp"
#include "sqlite/write_queue.hpp"

namespace agent_storage::sqlite {

using SqlitePool = sql::Pool<Connection>;

class SqliteStorage final : public sql::TenantFamilies<SqliteStorage, Driver> {
 public:
  // Opens the store of a "sqlite:" URL and proves it usable by taking and returning its one
  // connection (which opens, and for a file creates, the database). Does not migrate. Errors:
  // InvalidUrl "sqlite URL could not be parsed" (detail "url", password hidden; the parser's
  // error as source); ConnectFailed "could not open sqlite database" (detail "url", the
  // driver's error as source, retryable), also when the connection cannot be had within the
  // 30 s acquire time-out, or when the store's writer thread cannot be started. `blocking`
  // runs the store's reads and its migration.
  [[nodiscard]] static agent_async::Task<std::expected<std::unique_ptr<SqliteStorage>, StorageError>> connect(
      std::string url, std::shared_ptr<agent_async::BlockingPool> blocking);

  // Starts the store's writer thread; throws std::system_error when it cannot be started.
  SqliteStorage(std::shared_ptr<SqlitePool> pool, std::shared_ptr<agent_async::BlockingPool> blocking)
      : pool_(std::move(pool)), blocking_(std::move(blocking)), writes_(pool_) {}

  StorageResult<void> migrate() override;

  // The organisation-owned families (`sql::OrgFamilies`) and the dynamic webhooks, event-bus
  // events, schedules, durable runs, conversations with their turns and the approvals
  // (`sql::TenantFamilies`) are the shared families' operations; their writes go through the
  // write queue.

 private:
  // Runs `body` with the connection on the blocking pool.
  template <typename T>
  StorageResult<T> run(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return sql::with_connection<T, Connection>(*blocking_, *pool_, "sqlite", std::move(body));
  }

  // Runs `body` as one write of the write queue: inside the shared transaction and its own
  // savepoint, so its statements are atomic together. Its result is returned once the
  // transaction has committed; a write whose body succeeded but whose changes were not
  // committed fails with `query_err` of the reason. `body` must not begin or end transactions.
  template <typename T>
  StorageResult<T> write(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return queue_write<T>(std::move(body), false);
  }

  // `write` for a write of many rows (a batch of a prune), which the writer thread commits.
  template <typename T>
  StorageResult<T> write_bulk(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return queue_write<T>(std::move(body), true);
  }

  // `write` for a write holding many bytes (a durable run's submission or snapshots), which the
  // writer thread commits.
  template <typename T>
  StorageResult<T> write_heavy(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return queue_write<T>(std::move(body), true);
  }

  template <typename T>
  StorageResult<T> queue_write(std::function<std::expected<T, StorageError>(Connection&)> body, bool bulk) {
    std::optional<std::expected<T, StorageError>> out;
    WriteQueue::Body queued = [&out, &body](Connection& connection) {
      out.emplace(body(connection));
      return out->has_value();
    };
    agent_async::Task<WriteQueue::Outcome> submitted =
        bulk ? writes_.submit_bulk(std::move(queued)) : writes_.submit(std::move(queued));
    auto outcome = co_await std::move(submitted);
    if (out && !out->has_value()) {
      co_return std::move(*out);
    }
    if (outcome.failure || !out) {
      co_return std::unexpected(query_err(outcome.failure.value_or(DriverError{})));
    }
    co_return std::move(*out);
  }

  // What the shared families run (sql/org_families.hpp): reads `run`, writes `write`, bulk
  // writes `write_bulk`, heavy writes `write_heavy`; every write is atomic already (its own
  // savepoint), so an atomic write is a write.
  friend class sql::OrgFamilies<SqliteStorage, Driver>;

  template <typename T>
  StorageResult<T> write_atomically(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return write<T>(std::move(body));
  }

  std::shared_ptr<SqlitePool> pool_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  // Declared last: destroyed first, it commits what is still queued while the pool lives.
  WriteQueue writes_;
};

}  // namespace agent_storage::sqlite

namespace agent_storage::sql {

// Instantiated once each, in sqlite/org_families.cpp and sqlite/tenant_families.cpp.
extern template class OrgFamilies<sqlite::SqliteStorage, sqlite::Driver>;
extern template class TenantFamilies<sqlite::SqliteStorage, sqlite::Driver>;

}  // namespace agent_storage::sql
