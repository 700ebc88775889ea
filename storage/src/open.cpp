#include "agent_storage/open.hpp"

#include <boost/asio/awaitable.hpp>

#include "agent_storage/backend.hpp"
#include "postgres/pg_storage.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage {

agent_async::Task<std::expected<std::unique_ptr<Storage>, StorageError>> open(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto backend = backend::Backend::detect(url);
  if (!backend) {
    co_return std::unexpected(std::move(backend).error());
  }
  if (*backend == backend::Backend::Sqlite) {
    auto store = co_await sqlite::SqliteStorage::connect(std::move(url), std::move(blocking));
    if (!store) {
      co_return std::unexpected(std::move(store).error());
    }
    co_return std::unique_ptr<Storage>(std::move(*store));
  }
  auto store = co_await postgres::PgStorage::connect(std::move(url), std::move(blocking));
  if (!store) {
    co_return std::unexpected(std::move(store).error());
  }
  co_return std::unique_ptr<Storage>(std::move(*store));
}

}  // namespace agent_storage
