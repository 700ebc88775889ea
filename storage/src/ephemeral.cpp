#include "agent_storage/ephemeral.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"
#include "agent_proto/id/uuid_v4.hpp"
#include "agent_storage/backend.hpp"
#include "postgres/pg_storage.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage {

// Named rather than anonymous: these types live in coroutine frames of functions with
// external linkage.
namespace ephemeral_steps {

constexpr std::string_view kInMemoryUrl = "sqlite::memory:";
constexpr std::string_view kEphemeralLogTarget = "agent_storage::ephemeral";

// Runs one statement on a fresh one-connection pool to `url`, on the blocking pool. The pool
// is dropped afterwards. Yields which step failed (connect or statement) with the driver's
// error.
struct OneShotFailure {
  bool at_connect = false;
  sql::DriverError error;
};

agent_async::Task<std::expected<void, OneShotFailure>> run_one_statement(agent_async::BlockingPool& blocking,
                                                                         std::string url, std::string statement) {
  std::optional<std::expected<void, OneShotFailure>> out;
  std::function<void()> work = [&] {
    auto pool = postgres::open_pool(url, 1);
    if (!pool) {
      out.emplace(std::unexpected(OneShotFailure{true, std::move(pool).error()}));
      return;
    }
    auto lease = (*pool)->acquire();
    if (!lease) {
      out.emplace(std::unexpected(OneShotFailure{true, std::move(lease).error()}));
      return;
    }
    auto ran = (*lease)->execute_script(statement);
    if (!ran) {
      out.emplace(std::unexpected(OneShotFailure{false, std::move(ran).error()}));
      return;
    }
    out.emplace();
  };
  co_await blocking.run(std::move(work));
  co_return std::move(*out);
}

agent_async::Task<std::expected<EphemeralStore, StorageError>> open_postgres(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto schema = new_ephemeral_schema_name();
  if (!schema) {
    co_return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "ephemeral_open: create schema failed")
                                  .with_source(error::ErrorSource{"random", schema.error(), nullptr}));
  }
  auto created = co_await run_one_statement(*blocking, url, "CREATE SCHEMA IF NOT EXISTS " + *schema);
  if (!created) {
    if (created.error().at_connect) {
      co_return std::unexpected(
          StorageError(StorageErrorCode::ConnectFailed, "ephemeral_open: connect to base postgres url failed")
              .with_source(created.error().error.to_source()));
    }
    co_return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "ephemeral_open: create schema failed")
                                  .with_detail("schema", *schema)
                                  .with_source(created.error().error.to_source()));
  }
  auto store = co_await postgres::PgStorage::connect(attach_pg_search_path(url, *schema), blocking);
  std::optional<StorageError> failure;
  if (!store) {
    failure = std::move(store).error();
  } else {
    auto migrated = co_await (*store)->migrate();
    if (!migrated) {
      failure = std::move(migrated).error();
      store->reset();  // its connections go before the schema does
    }
  }
  if (failure) {
    // Nothing of a store that could not be made stays behind: the schema goes again at once.
    // The store's own error is what the caller learns; a failed drop is only logged.
    auto dropped = co_await run_one_statement(*blocking, url, "DROP SCHEMA IF EXISTS " + *schema + " CASCADE");
    if (!dropped) {
      agent_log::warn(kEphemeralLogTarget, "could not drop throw-away schema after a failed open",
                      {{"schema", *schema}, {"error", dropped.error().error.message}});
    }
    co_return std::unexpected(std::move(*failure));
  }
  co_return EphemeralStore{std::move(*store),
                           EphemeralCleanup(std::move(url), std::move(*schema), std::move(blocking))};
}

}  // namespace ephemeral_steps

using ephemeral_steps::kInMemoryUrl;
using ephemeral_steps::open_postgres;
using ephemeral_steps::run_one_statement;

std::string attach_pg_search_path(std::string_view url, std::string_view schema) {
  const std::string_view separator = url.find('?') == std::string_view::npos ? "?" : "&";
  return std::string(url) + std::string(separator) + "options=-c%20search_path%3D" + std::string(schema) + "%2Cpublic";
}

std::expected<std::string, std::string> new_ephemeral_schema_name() {
  auto hex = agent_proto::id::new_uuid_v4_hex();
  if (!hex) {
    return std::unexpected(std::move(hex).error().message);
  }
  return "tmp_" + *hex;
}

agent_async::Task<std::expected<EphemeralStore, StorageError>> ephemeral_open(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto backend = backend::Backend::detect(url);
  if (!backend) {
    co_return std::unexpected(std::move(backend).error());
  }
  if (*backend == backend::Backend::Postgres) {
    co_return co_await open_postgres(std::move(url), std::move(blocking));
  }
  auto store = co_await sqlite::SqliteStorage::connect(std::string(kInMemoryUrl), std::move(blocking));
  if (!store) {
    co_return std::unexpected(std::move(store).error());
  }
  auto migrated = co_await (*store)->migrate();
  if (!migrated) {
    co_return std::unexpected(std::move(migrated).error());
  }
  co_return EphemeralStore{std::move(*store), EphemeralCleanup()};
}

agent_async::Task<std::expected<void, StorageError>> EphemeralCleanup::cleanup() && {
  if (!target_) {
    co_return std::expected<void, StorageError>();
  }
  Target target = std::move(*target_);
  target_.reset();
  auto dropped = co_await run_one_statement(*target.blocking, target.base_url,
                                            "DROP SCHEMA IF EXISTS " + target.schema + " CASCADE");
  if (!dropped) {
    if (dropped.error().at_connect) {
      co_return std::unexpected(
          StorageError(StorageErrorCode::ConnectFailed, "ephemeral cleanup: connect to base postgres url failed")
              .with_source(dropped.error().error.to_source()));
    }
    co_return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "ephemeral cleanup: drop schema failed")
                                  .with_detail("schema", target.schema)
                                  .with_source(dropped.error().error.to_source()));
  }
  co_return std::expected<void, StorageError>();
}

}  // namespace agent_storage
