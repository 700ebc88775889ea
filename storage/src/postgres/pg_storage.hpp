#pragma once

// The PostgreSQL backend: a pool of up to eight connections to one database, opened on demand,
// and nothing else (no cache, no counter, no lock of its own). A URL may carry server settings
// in its "options" parameter, applied to every connection (the throw-away store sets its search
// path this way). Each operation runs its statements on one pooled connection, on the blocking
// pool; up to eight operations run at once. Operations made of several statements run in one
// transaction where they must be atomic (charging and resetting budgets, rotating endpoint
// credentials, pruning runs, deleting a room, appending a turn); the others rely on the
// database's unique keys rather than on earlier reads.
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

// A pool to `url` (at most `max_connections`), proven usable by taking one connection within
// the acquire time-out and giving it back. Errors: the driver's error of that first
// connection. Blocks: runs on the blocking pool.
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
  // organisation outside the lock when no organisation is marked default. Contract: `Storage`.
  StorageResult<void> migrate() override;

  // ---- Organisations, API keys, model endpoints, sessions, budget ledgers, permission rules
  // and the audit log (orgs.cpp, api_keys.cpp, llm_endpoints.cpp, sessions.cpp, budgets.cpp,
  // permissions.cpp, audit_log.cpp). Contracts: `Storage`.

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

  // The dynamic webhooks, event-bus events, schedules, durable runs, conversations with their
  // turns and the approvals are `sql::TenantFamilies`' operations. Here pruning runs, deleting
  // a room and appending a turn each run in one transaction; appending takes an advisory lock on
  // the room first, so concurrent appends to one room are numbered one after another.

 private:
  // Runs `body` with one pooled connection on the blocking pool.
  template <typename T>
  StorageResult<T> run(std::function<std::expected<T, StorageError>(Connection&)> body) {
    return sql::with_connection<T, Connection>(*blocking_, *pool_, "postgres", std::move(body));
  }

  // What the shared families run (sql/tenant_families.hpp): a write is `run`; an atomic write
  // runs `body` with one pooled connection inside one transaction, committed when it succeeds
  // and rolled back when it fails.
  friend class sql::TenantFamilies<PgStorage, Driver>;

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

  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<agent_async::BlockingPool> blocking_;
};

// The id of the organisation marked default, or none. Errors: `query_err` of a statement or
// column failure. Blocks; runs with the connection it is given.
[[nodiscard]] std::expected<std::optional<std::string>, StorageError> find_default_org(Connection& connection);

}  // namespace agent_storage::postgres

namespace agent_storage::sql {

// Instantiated once, in postgres/tenant_families.cpp.
extern template class TenantFamilies<postgres::PgStorage, postgres::Driver>;

}  // namespace agent_storage::sql
