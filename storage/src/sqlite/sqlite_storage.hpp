#pragma once

// The SQLite backend: one database (a file, or a private in-memory database) behind a pool of
// exactly one connection, so every statement of the process runs one after another in arrival
// order. File databases run with journal mode WAL, synchronous NORMAL, a busy time-out of 5 s
// and foreign keys on (the cascades depend on it); the file is created when missing. An
// in-memory database lives in its one connection, which the pool never closes, for as long as
// the store lives. Driver calls run on the blocking pool.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "agent_async/blocking_pool.hpp"
#include "sql/pool.hpp"
#include "sql/with_connection.hpp"
#include "sqlite/connection.hpp"
#include "unbuilt_operations.hpp"

namespace agent_storage::sqlite {

using SqlitePool = sql::Pool<Connection>;

class SqliteStorage final : public UnbuiltOperations {
 public:
  // Opens the store of a "sqlite:" URL and proves it usable by taking and returning its one
  // connection (which opens, and for a file creates, the database). Does not migrate. Errors:
  // InvalidUrl "sqlite URL could not be parsed" (detail "url", password hidden; the parser's
  // error as source); ConnectFailed "could not open sqlite database" (detail "url", the
  // driver's error as source, retryable), also when the connection cannot be had within the
  // 30 s acquire time-out. `blocking` runs every driver call of the store.
  [[nodiscard]] static agent_async::Task<std::expected<std::unique_ptr<SqliteStorage>, StorageError>> connect(
      std::string url, std::shared_ptr<agent_async::BlockingPool> blocking);

  SqliteStorage(std::shared_ptr<SqlitePool> pool, std::shared_ptr<agent_async::BlockingPool> blocking)
      : pool_(std::move(pool)), blocking_(std::move(blocking)) {}

  StorageResult<void> migrate() override;
  StorageResult<std::string> default_org_id() override;
  StorageResult<api_keys::ApiKeyRecord> create_api_key(api_keys::CreateApiKeyRequest request) override;
  StorageResult<std::vector<api_keys::ApiKeyRecord>> list_api_keys(std::string org_id) override;
  StorageResult<conversations::ConversationRecord> create_conversation(
      conversations::CreateConversationRequest request) override;
  StorageResult<conversations::ConversationTurnRecord> create_conversation_turn(
      conversations::CreateConversationTurnRequest request) override;
  StorageResult<std::vector<conversations::ConversationTurnRecord>> list_conversation_turns(
      std::string tenant_id, std::string conversation_name, std::optional<std::int64_t> after_sequence) override;

 private:
  // Runs `body` with the connection on the blocking pool.
  template <typename T>
  StorageResult<T> run(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return sql::with_connection<T, Connection>(*blocking_, *pool_, "sqlite", std::move(body));
  }

  std::shared_ptr<SqlitePool> pool_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
};

// The QueryFailed error "sqlite query failed" of a driver failure (retryable).
[[nodiscard]] StorageError query_err(const DriverError& error);

// The current time as the store writes it.
[[nodiscard]] std::string now_text();

}  // namespace agent_storage::sqlite
