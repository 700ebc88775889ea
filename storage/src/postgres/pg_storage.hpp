#pragma once

// The PostgreSQL backend: a pool of up to eight connections to one database, opened on demand.
// A URL may carry server settings in its "options" parameter, applied to every connection
// (the throw-away store sets its search path this way). Driver calls run on the blocking pool.

#include <expected>
#include <memory>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "postgres/connection.hpp"
#include "sql/pool.hpp"
#include "unbuilt_operations.hpp"

namespace agent_storage::postgres {

using PgPool = sql::Pool<Connection>;

// The pool settings of a PostgreSQL store, with at most `max_connections` connections.
[[nodiscard]] sql::PoolSettings pool_settings(std::size_t max_connections);

// A pool to `url` (at most `max_connections`), proven usable by taking one connection within
// the acquire time-out and giving it back. Errors: the driver's error of that first
// connection. Blocks: runs on the blocking pool.
[[nodiscard]] std::expected<std::shared_ptr<PgPool>, DriverError> open_pool(const std::string& url,
                                                                             std::size_t max_connections);

class PgStorage final : public UnbuiltOperations {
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

 private:
  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
};

}  // namespace agent_storage::postgres
