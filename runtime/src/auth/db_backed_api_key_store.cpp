/*
 * Adapts a shared storage handle to the key lookup the resolver uses: find_by_prefix turns stored
 * rows into resolver records, and touch_last_used records that a key was used. Storage failures
 * are logged under one target and never passed on.
 */
#include "agent_runtime/auth/db_backed_api_key_store.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_log/dispatch.hpp"

namespace agent_runtime::auth {

namespace {

constexpr std::string_view kAuthLogTarget = "agent_runtime::auth";

}  // namespace

DbBackedApiKeyStore::DbBackedApiKeyStore(std::shared_ptr<agent_storage::Storage> storage)
    : storage_(std::move(storage)) {}

agent_async::Task<std::vector<ApiKeyResolverRecord>> DbBackedApiKeyStore::find_by_prefix(std::string prefix) {
  auto rows = co_await storage_->find_api_keys_by_prefix(std::move(prefix));
  std::vector<ApiKeyResolverRecord> records;
  // A failed query returns an empty list, so the caller sees the same result as when no key has
  // this prefix.
  if (!rows) {
    agent_log::error(kAuthLogTarget, kFindKeysFailedMessage, {{"err", rows.error().text()}});
    co_return records;
  }
  // The reservation counts revoked rows too, so it can be larger than the number of records kept.
  records.reserve(rows->size());
  for (auto& row : *rows) {
    // A revoked key never authenticates, whatever the query let through.
    if (row.revoked_at) continue;
    records.push_back(ApiKeyResolverRecord{std::move(row.id), std::move(row.org_id), std::move(row.hash), row.scope});
  }
  co_return records;
}

agent_async::Task<void> DbBackedApiKeyStore::touch_last_used(std::string key_id) {
  auto touched = co_await storage_->touch_api_key_last_used(key_id);
  if (!touched) {
    agent_log::warn(kAuthLogTarget, kTouchKeyFailedMessage, {{"err", touched.error().text()}, {"api_key_id", key_id}});
  }
}

}  // namespace agent_runtime::auth
