#include "postgres/pg_storage.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_storage/url_redaction.hpp"

namespace agent_storage::postgres {

sql::PoolSettings pool_settings(std::size_t max_connections) {
  sql::PoolSettings settings;
  settings.max_connections = max_connections;
  return settings;
}

std::expected<std::shared_ptr<PgPool>, DriverError> open_pool(const std::string& url, std::size_t max_connections) {
  auto pool = PgPool::create(
      "postgres", pool_settings(max_connections), [url] { return Connection::open(url); },
      [](Connection& connection) { return connection.ping(); });
  auto lease = pool->acquire();
  if (!lease) {
    return std::unexpected(std::move(lease).error());
  }
  return pool;
}

agent_async::Task<std::expected<std::unique_ptr<PgStorage>, StorageError>> PgStorage::connect(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  if (auto checked = check_url(url); !checked) {
    co_return std::unexpected(StorageError(StorageErrorCode::InvalidUrl, "postgres URL could not be parsed")
                                  .with_detail("url", redact_database_url(url))
                                  .with_source(checked.error().to_source()));
  }
  std::optional<std::expected<std::shared_ptr<PgPool>, DriverError>> opened;
  std::function<void()> work = [&] { opened.emplace(open_pool(url, 8)); };
  co_await blocking->run(std::move(work));
  if (!*opened) {
    co_return std::unexpected(StorageError(StorageErrorCode::ConnectFailed, "could not open postgres database")
                                  .with_detail("url", redact_database_url(url))
                                  .with_source(opened->error().to_source())
                                  .with_retryable(true));
  }
  co_return std::make_unique<PgStorage>(std::move(**opened), std::move(blocking));
}

}  // namespace agent_storage::postgres
