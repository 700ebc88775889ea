#pragma once

// The SQLite backend: one database (a file, or a private in-memory database) behind a pool of
// exactly one connection, so every statement of the process runs one after another in arrival
// order. File databases run with journal mode WAL, synchronous NORMAL, a busy time-out of 5 s
// and foreign keys on (the cascades depend on it); the file is created when missing. An
// in-memory database lives in its one connection, which the pool never closes, for as long as
// the store lives. Driver calls run on the blocking pool. Writes go through the write queue,
// which commits the writes that gather while the connection is busy in one shared transaction
// (each in a savepoint of its own); reads take the connection directly.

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

// The current time as the store writes it.
using sql::now_text;

// The id of the organisation marked default, or none. Errors: `query_err` of a statement or
// column failure. Blocks; runs with the connection it is given.
[[nodiscard]] std::expected<std::optional<std::string>, StorageError> find_default_org(Connection& connection);

class SqliteStorage final : public sql::TenantFamilies<SqliteStorage, Driver> {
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
      : pool_(std::move(pool)), blocking_(std::move(blocking)), writes_(WriteQueue::create(pool_)) {}

  StorageResult<void> migrate() override;

  // ---- Organisations, API keys, model endpoints, sessions, budget ledgers, permission rules
  // and the audit log (orgs.cpp, api_keys.cpp, llm_endpoints.cpp, sessions.cpp, budgets.cpp,
  // permissions.cpp, audit_log.cpp). Contracts: `Storage`. Their writes go through the write
  // queue.

  StorageResult<std::string> default_org_id() override;
  StorageResult<std::int64_t> org_count() override;
  StorageResult<orgs::OrgRecord> create_org(std::string name) override;
  StorageResult<std::vector<orgs::OrgRecord>> list_orgs() override;
  StorageResult<orgs::OrgRecord> rename_org(std::string id, std::string new_name) override;
  StorageResult<void> remove_org(std::string id) override;

  StorageResult<api_keys::ApiKeyRecord> create_api_key(api_keys::CreateApiKeyRequest request) override;
  StorageResult<std::vector<api_keys::ApiKeyRecord>> list_api_keys(std::string org_id) override;
  StorageResult<std::vector<api_keys::ApiKeyRecord>> find_api_keys_by_prefix(std::string key_prefix) override;
  StorageResult<void> revoke_api_key(std::string id) override;
  StorageResult<api_keys::ApiKeyRecord> rotate_api_key(std::string id, std::string key_prefix,
                                                       std::string hash) override;
  StorageResult<void> touch_api_key_last_used(std::string id) override;

  StorageResult<llm_endpoints::LlmEndpointRecord> create_llm_endpoint(
      llm_endpoints::CreateLlmEndpointRequest request) override;
  StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> list_llm_endpoints(
      std::string org_id, std::optional<std::string> tag) override;
  StorageResult<llm_endpoints::LlmEndpointRecord> get_llm_endpoint(std::string org_id, std::string name) override;
  StorageResult<agent_crypto::envelope::Envelope> get_llm_endpoint_envelope(std::string id) override;
  StorageResult<llm_endpoints::LlmEndpointRecord> rename_llm_endpoint(std::string org_id, std::string from,
                                                                      std::string to) override;
  StorageResult<void> remove_llm_endpoint(std::string org_id, std::string name) override;
  StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> rotate_llm_endpoints_by_filter(
      llm_endpoints::RotateByFilterRequest request, const agent_crypto::kek::Kek& kek,
      std::span<const std::uint8_t> plaintext) override;

  StorageResult<sessions::SessionBlobRecord> upsert_session(sessions::UpsertSessionRequest request) override;
  StorageResult<sessions::SessionBlobRecord> load_session(std::string org_id, std::string id) override;
  StorageResult<std::vector<sessions::SessionMetaRow>> list_sessions(std::string org_id) override;
  StorageResult<void> delete_session(std::string org_id, std::string id) override;

  StorageResult<budgets::BudgetChargeTotals> charge_budget(std::string org_id, budgets::BudgetScopeRow scope,
                                                           budgets::BudgetUsage usage) override;
  StorageResult<budgets::BudgetUsage> load_cumulative_budget(std::string org_id) override;
  StorageResult<budgets::BudgetUsage> load_worker_budget(std::string org_id, std::string worker_name) override;
  StorageResult<budgets::BudgetUsage> load_dag_budget(std::string org_id, std::string dag_id) override;
  StorageResult<std::vector<budgets::DagBudgetRow>> list_worker_budgets(std::string org_id) override;
  StorageResult<std::vector<budgets::DagBudgetRow>> list_dag_budgets(std::string org_id) override;
  StorageResult<void> reset_budgets(std::string org_id) override;

  StorageResult<permissions::PermissionRuleRecord> upsert_permission_rule(
      permissions::UpsertPermissionRuleRequest request) override;
  StorageResult<std::optional<permissions::PermissionRuleRecord>> get_permission_rule(
      std::string org_id, std::string extension_id) override;
  StorageResult<std::vector<permissions::PermissionRuleRecord>> list_permission_rules(std::string org_id) override;
  StorageResult<void> remove_permission_rule(std::string org_id, std::string extension_id) override;

  StorageResult<audit_log::AuditLogRecord> append_audit_log(audit_log::AppendAuditLogRequest request) override;
  StorageResult<std::vector<audit_log::AuditLogRecord>> list_audit_log(std::string org_id,
                                                                     std::optional<Timestamp> after,
                                                                     std::int64_t limit) override;
  StorageResult<std::uint64_t> prune_audit_log_before(Timestamp cutoff) override;

  // ---- End of the organisation-owned families.

  // The dynamic webhooks, event-bus events, schedules, durable runs, conversations with their
  // turns and the approvals are `sql::TenantFamilies`' operations; their writes go through the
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
    std::optional<std::expected<T, StorageError>> out;
    WriteQueue::Body queued = [&out, &body](Connection& connection) {
      out.emplace(body(connection));
      return out->has_value();
    };
    auto outcome = co_await writes_->submit(*blocking_, std::move(queued));
    if (out && !out->has_value()) {
      co_return std::move(*out);
    }
    if (outcome.failure || !out) {
      co_return std::unexpected(query_err(outcome.failure.value_or(DriverError{})));
    }
    co_return std::move(*out);
  }

  // What the shared families run (sql/tenant_families.hpp): reads `run`, writes `write`; every
  // write is atomic already (its own savepoint), so an atomic write is a write.
  friend class sql::TenantFamilies<SqliteStorage, Driver>;

  template <typename T>
  StorageResult<T> write_atomically(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return write<T>(std::move(body));
  }

  std::shared_ptr<SqlitePool> pool_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
  std::shared_ptr<WriteQueue> writes_;
};

}  // namespace agent_storage::sqlite

namespace agent_storage::sql {

// Instantiated once, in sqlite/tenant_families.cpp.
extern template class TenantFamilies<sqlite::SqliteStorage, sqlite::Driver>;

}  // namespace agent_storage::sql
