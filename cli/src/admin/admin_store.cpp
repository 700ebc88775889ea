/*
 * Opens and migrates the administrator's store and keeps the database URL beside it, so every
 * storage failure is worded by storage_failure with that URL. It then finds the organisation a
 * command works in. open_in_org chains these two steps and stops at the first error.
 */
#include "admin/admin_store.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_storage/open.hpp"
#include "lib/storage_failure.hpp"

namespace agent_cli::admin {

CommandError AdminStore::failure(std::string_view step, const agent_storage::StorageError& error) const {
  // The stored URL is passed along so storage_failure can hide its password.
  return storage_failure(step, error, url_);
}

agent_async::Task<std::expected<AdminStore, CommandError>> open_and_migrate(
    std::string database_url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto opened = co_await agent_storage::open(database_url, std::move(blocking));
  // No AdminStore exists yet, so the URL is handed to storage_failure directly.
  if (!opened) co_return std::unexpected(storage_failure("storage", opened.error(), database_url));
  AdminStore store(std::move(*opened), std::move(database_url));
  // Migration runs on every open, before any operation of the command.
  auto migrated = co_await store.storage().migrate();
  // On a migration error the opened store is dropped as the task returns.
  if (!migrated) co_return std::unexpected(store.failure("migrate", migrated.error()));
  co_return std::move(store);
}

agent_async::Task<std::expected<std::string, CommandError>> resolve_org(const AdminStore& store,
                                                                        std::optional<std::string> org_id) {
  // A given id is returned as it is, with no database lookup and no check that it exists.
  if (org_id) co_return std::move(*org_id);
  auto found = co_await store.storage().default_org_id();
  if (!found) co_return std::unexpected(store.failure("default org", found.error()));
  co_return std::move(*found);
}

agent_async::Task<std::expected<OrgStore, CommandError>> open_in_org(
    std::string database_url, std::optional<std::string> org_id, std::shared_ptr<agent_async::BlockingPool> blocking) {
  auto store = co_await open_and_migrate(std::move(database_url), std::move(blocking));
  if (!store) co_return std::unexpected(std::move(store).error());
  auto org = co_await resolve_org(*store, std::move(org_id));
  if (!org) co_return std::unexpected(std::move(org).error());
  co_return OrgStore{std::move(*store), std::move(*org)};
}

}  // namespace agent_cli::admin
