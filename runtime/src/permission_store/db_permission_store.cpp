/*
 * Keeps per-organisation, per-extension permission rules through the storage layer. Each method
 * awaits one storage operation and turns its records into PermissionRule values. A storage failure
 * is logged with the organisation and extension and becomes a fallback result rather than an
 * error.
 */
#include "agent_runtime/permission_store/db_permission_store.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"

namespace agent_runtime::permission_store {
namespace {

using agent_storage::permissions::PermissionRuleRecord;

constexpr std::string_view kPermissionStoreLogTarget = "agent_runtime::permission_store";

PermissionRule rule_of(PermissionRuleRecord record) {
  return PermissionRule{std::move(record.org_id), std::move(record.extension_id), std::move(record.data.fs_paths),
                        std::move(record.data.network), std::move(record.data.env_vars)};
}

void log_failure(std::string_view message, const agent_storage::StorageError& error, std::string_view org_id,
                 std::string_view extension_id) {
  agent_log::error(kPermissionStoreLogTarget, message,
                   {{"error", error.text()}, {"org_id", org_id}, {"extension_id", extension_id}});
}

}  // namespace

DbPermissionStore::DbPermissionStore(std::shared_ptr<agent_storage::Storage> storage) : storage_(std::move(storage)) {}

agent_async::Task<PermissionRule> DbPermissionStore::upsert(std::string org_id, std::string extension_id,
                                                            agent_proto::Permissions permissions) {
  // The ids and permission lists are copied, not moved, because the failure log and the fallback
  // rule below still need them.
  agent_storage::permissions::UpsertPermissionRuleRequest request{
      org_id, extension_id, {permissions.fs_paths, permissions.network, permissions.env_vars}};
  auto stored = co_await storage_->upsert_permission_rule(std::move(request));
  if (stored) co_return rule_of(std::move(*stored));
  // On failure the caller still gets a rule built from its own inputs, which looks the same as a
  // stored one.
  log_failure(kUpsertFailedMessage, stored.error(), org_id, extension_id);
  co_return PermissionRule{std::move(org_id), std::move(extension_id), std::move(permissions.fs_paths),
                           std::move(permissions.network), std::move(permissions.env_vars)};
}

agent_async::Task<std::optional<PermissionRule>> DbPermissionStore::get(std::string org_id, std::string extension_id) {
  auto found = co_await storage_->get_permission_rule(org_id, extension_id);
  // A storage error and a missing rule both come back as none; only the error is logged.
  if (!found) {
    log_failure(kGetFailedMessage, found.error(), org_id, extension_id);
    co_return std::nullopt;
  }
  if (!*found) co_return std::nullopt;
  co_return rule_of(std::move(**found));
}

agent_async::Task<std::vector<PermissionRule>> DbPermissionStore::list(std::string org_id) {
  auto listed = co_await storage_->list_permission_rules(org_id);
  std::vector<PermissionRule> rules;
  // On failure the result is an empty list, the same as for an organisation with no rules.
  if (!listed) {
    agent_log::error(kPermissionStoreLogTarget, kListFailedMessage, {{"error", listed.error().text()}, {"org_id", org_id}});
    co_return rules;
  }
  rules.reserve(listed->size());
  for (auto& record : *listed) rules.push_back(rule_of(std::move(record)));
  co_return rules;
}

agent_async::Task<bool> DbPermissionStore::remove(std::string org_id, std::string extension_id) {
  auto removed = co_await storage_->remove_permission_rule(org_id, extension_id);
  if (removed) co_return true;
  // NotFound means there was nothing to remove, so it returns false without logging. Any other
  // error is logged and also yields false.
  if (removed.error().code != agent_storage::StorageErrorCode::NotFound) {
    log_failure(kRemoveFailedMessage, removed.error(), org_id, extension_id);
  }
  co_return false;
}

}  // namespace agent_runtime::permission_store
