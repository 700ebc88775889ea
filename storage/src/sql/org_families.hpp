#pragma once

// The operations of the organisation-owned families, whose SQL both backends share:
// organisations, API keys, model endpoints, sessions, budget ledgers, permission rules and the
// audit log. Each operation is one driver-neutral step (sql/<family>.hpp) that the backend
// `Self` runs on its connection with its driver `Db` (`sqlite::Driver`, `postgres::Driver`).
// `Self` derives from it through `TenantFamilies<Self, Db>`, befriends it, and runs a step's
// body (`std::function<std::expected<T, StorageError>(Db::Connection&)>`) with:
//   run(body)               a read, on a pooled connection;
//   write(body)             a write of one statement, or of several where a partial result is
//                           harmless (a look-up before a delete);
//   write_atomically(body)  a write whose statements must all apply or none: a budget charge
//                           and a reset, a rotation of model endpoint credentials, and every
//                           write that reads its row back (an upsert or rename whose read-back
//                           fails reports the failure and keeps nothing);
//   write_bulk(body)        an atomic write of many rows, one batch of a prune, which never
//                           runs on the caller's thread;
//   write_heavy(body)       an atomic write whose values, or the row it rewrites, hold more
//                           than kHeavyWriteBytes (a durable run's submission or snapshots),
//                           which never runs on the caller's thread either.
// The same five are how `TenantFamilies` runs its steps. A prune deletes in batches of a bounded
// number of rows, each batch a write of its own (`prune_with`), so that none holds the database
// for long. Contracts: `Storage`. Each backend instantiates its specialisation once (extern
// template in its header, the definition in one of its sources).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent_storage/storage.hpp"
#include "sql/api_keys.hpp"
#include "sql/audit_log.hpp"
#include "sql/budgets.hpp"
#include "sql/llm_endpoints.hpp"
#include "sql/orgs.hpp"
#include "sql/permissions.hpp"
#include "sql/prune_batch.hpp"
#include "sql/sessions.hpp"
#include "sql/with_connection.hpp"

namespace agent_storage::sql {

// Past this many bytes of values a write is committed away from the caller's thread: copying
// and writing them takes longer than the work an event loop may do between two events.
inline constexpr std::size_t kHeavyWriteBytes = 256 * 1024;

template <typename Self, typename Db>
class OrgFamilies : public Storage {
 public:
  StorageResult<std::string> default_org_id() override { return read_with(read_default_org_id<Db>); }
  StorageResult<std::int64_t> org_count() override { return read_with(count_orgs<Db>); }
  StorageResult<orgs::OrgRecord> create_org(std::string name) override {
    return write_with(insert_org<Db>, std::move(name));
  }
  StorageResult<std::vector<orgs::OrgRecord>> list_orgs() override { return read_with(list_org_rows<Db>); }
  StorageResult<orgs::OrgRecord> rename_org(std::string id, std::string new_name) override {
    return write_atomically_with(rename_org_row<Db>, std::move(id), std::move(new_name));
  }
  StorageResult<void> remove_org(std::string id) override { return write_with(delete_org_row<Db>, std::move(id)); }

  StorageResult<api_keys::ApiKeyRecord> create_api_key(api_keys::CreateApiKeyRequest request) override {
    return write_with(insert_api_key<Db>, std::move(request));
  }
  StorageResult<std::vector<api_keys::ApiKeyRecord>> list_api_keys(std::string org_id) override {
    return read_with(list_api_key_rows<Db>, std::move(org_id));
  }
  StorageResult<std::vector<api_keys::ApiKeyRecord>> find_api_keys_by_prefix(std::string key_prefix) override {
    return read_with(find_active_api_key_rows<Db>, std::move(key_prefix));
  }
  StorageResult<void> revoke_api_key(std::string id) override {
    return write_with(revoke_api_key_row<Db>, std::move(id));
  }
  StorageResult<api_keys::ApiKeyRecord> rotate_api_key(std::string id, std::string key_prefix,
                                                       std::string hash) override {
    return write_atomically_with(rotate_api_key_row<Db>, std::move(id), std::move(key_prefix), std::move(hash));
  }
  StorageResult<void> touch_api_key_last_used(std::string id) override {
    return write_with(touch_api_key_row<Db>, std::move(id));
  }

  StorageResult<llm_endpoints::LlmEndpointRecord> create_llm_endpoint(
      llm_endpoints::CreateLlmEndpointRequest request) override {
    return write_with(insert_llm_endpoint<Db>, std::move(request));
  }
  StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> list_llm_endpoints(
      std::string org_id, std::optional<std::string> tag) override {
    return read_with(list_llm_endpoint_rows<Db>, std::move(org_id), std::move(tag));
  }
  StorageResult<llm_endpoints::LlmEndpointRecord> get_llm_endpoint(std::string org_id, std::string name) override {
    return read_with(get_llm_endpoint_row<Db>, std::move(org_id), std::move(name));
  }
  StorageResult<agent_crypto::envelope::Envelope> get_llm_endpoint_envelope(std::string id) override {
    return read_with(get_llm_endpoint_envelope_row<Db>, std::move(id));
  }
  StorageResult<llm_endpoints::LlmEndpointRecord> rename_llm_endpoint(std::string org_id, std::string from,
                                                                      std::string to) override {
    return write_atomically_with(rename_llm_endpoint_row<Db>, std::move(org_id), std::move(from), std::move(to));
  }
  StorageResult<void> remove_llm_endpoint(std::string org_id, std::string name) override {
    return write_with(delete_llm_endpoint_row<Db>, std::move(org_id), std::move(name));
  }
  // `kek` and `plaintext` are borrowed: the caller keeps both alive until the operation
  // completes.
  StorageResult<std::vector<llm_endpoints::LlmEndpointRecord>> rotate_llm_endpoints_by_filter(
      llm_endpoints::RotateByFilterRequest request, const agent_crypto::kek::Kek& kek,
      std::span<const std::uint8_t> plaintext) override {
    return write_atomically_with(reseal_llm_endpoint_rows<Db>, std::move(request), std::cref(kek), plaintext);
  }

  StorageResult<sessions::SessionBlobRecord> upsert_session(sessions::UpsertSessionRequest request) override {
    return write_atomically_with(upsert_session_row<Db>, std::move(request));
  }
  StorageResult<sessions::SessionBlobRecord> load_session(std::string org_id, std::string id) override {
    return read_with(load_session_row<Db>, std::move(org_id), std::move(id));
  }
  StorageResult<std::vector<sessions::SessionMetaRow>> list_sessions(std::string org_id) override {
    return read_with(list_session_rows<Db>, std::move(org_id));
  }
  StorageResult<void> delete_session(std::string org_id, std::string id) override {
    return write_with(delete_session_row<Db>, std::move(org_id), std::move(id));
  }

  StorageResult<budgets::BudgetChargeTotals> charge_budget(std::string org_id, budgets::BudgetScopeRow scope,
                                                           budgets::BudgetUsage usage) override {
    return write_atomically_with(charge_budget_rows<Db>, std::move(org_id), std::move(scope), usage);
  }
  StorageResult<budgets::BudgetUsage> load_cumulative_budget(std::string org_id) override {
    return read_with(load_cumulative_budget_row<Db>, std::move(org_id));
  }
  StorageResult<budgets::BudgetUsage> load_worker_budget(std::string org_id, std::string worker_name) override {
    return read_with(load_worker_budget_row<Db>, std::move(org_id), std::move(worker_name));
  }
  StorageResult<budgets::BudgetUsage> load_dag_budget(std::string org_id, std::string dag_id) override {
    return read_with(load_dag_budget_row<Db>, std::move(org_id), std::move(dag_id));
  }
  StorageResult<std::vector<budgets::DagBudgetRow>> list_worker_budgets(std::string org_id) override {
    return read_with(list_worker_budget_rows<Db>, std::move(org_id));
  }
  StorageResult<std::vector<budgets::DagBudgetRow>> list_dag_budgets(std::string org_id) override {
    return read_with(list_dag_budget_rows<Db>, std::move(org_id));
  }
  StorageResult<void> reset_budgets(std::string org_id) override {
    return write_atomically_with(reset_budget_rows<Db>, std::move(org_id));
  }

  StorageResult<permissions::PermissionRuleRecord> upsert_permission_rule(
      permissions::UpsertPermissionRuleRequest request) override {
    return write_atomically_with(upsert_permission_rule_row<Db>, std::move(request));
  }
  StorageResult<std::optional<permissions::PermissionRuleRecord>> get_permission_rule(
      std::string org_id, std::string extension_id) override {
    return read_with(get_permission_rule_row<Db>, std::move(org_id), std::move(extension_id));
  }
  StorageResult<std::vector<permissions::PermissionRuleRecord>> list_permission_rules(std::string org_id) override {
    return read_with(list_permission_rule_rows<Db>, std::move(org_id));
  }
  StorageResult<void> remove_permission_rule(std::string org_id, std::string extension_id) override {
    return write_with(delete_permission_rule_row<Db>, std::move(org_id), std::move(extension_id));
  }

  StorageResult<audit_log::AuditLogRecord> append_audit_log(audit_log::AppendAuditLogRequest request) override {
    return write_with(insert_audit_log<Db>, std::move(request));
  }
  // A limit of zero or less lists no record.
  StorageResult<std::vector<audit_log::AuditLogRecord>> list_audit_log(std::string org_id,
                                                                     std::optional<Timestamp> after,
                                                                     std::int64_t limit) override {
    return read_with(list_audit_log_rows<Db>, std::move(org_id), after, limit);
  }
  StorageResult<std::uint64_t> prune_audit_log_before(Timestamp cutoff) override {
    return prune_with(prune_audit_log_rows<Db>, cutoff);
  }

 protected:
  // The operation of one step: `step` called with a connection of `Self` and copies of `args`.
  template <typename Step, typename... Args>
  auto read_with(Step step, Args... args) {
    return self().run(bind_step<typename Db::Connection>(step, std::move(args)...));
  }
  template <typename Step, typename... Args>
  auto write_with(Step step, Args... args) {
    return self().write(bind_step<typename Db::Connection>(step, std::move(args)...));
  }
  // A write whose values (or the row it rewrites) hold `bytes`: a heavy write past
  // kHeavyWriteBytes, an ordinary one below.
  template <typename Step, typename... Args>
  auto write_weighing_with(std::size_t bytes, Step step, Args... args) {
    auto body = bind_step<typename Db::Connection>(step, std::move(args)...);
    if (bytes > kHeavyWriteBytes) return self().write_heavy(std::move(body));
    return self().write(std::move(body));
  }
  template <typename Step, typename... Args>
  auto write_atomically_with(Step step, Args... args) {
    return self().write_atomically(bind_step<typename Db::Connection>(step, std::move(args)...));
  }
  // A prune (sql/prune_batch.hpp): `step`, called with a connection and `cutoff`, removes one
  // batch; it runs as one bulk write after another for as long as a batch says more may
  // remain, and the prune yields the sum of what they removed. A failed batch ends the prune
  // with its error; the batches before it stay done.
  template <typename Step>
  StorageResult<std::uint64_t> prune_with(Step step, Timestamp cutoff) {
    std::uint64_t removed = 0;
    for (;;) {
      auto batch = co_await self().write_bulk(bind_step<typename Db::Connection>(step, cutoff));
      if (!batch) {
        co_return std::unexpected(std::move(batch).error());
      }
      removed += batch->removed;
      if (!batch->more) {
        co_return removed;
      }
    }
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace agent_storage::sql
