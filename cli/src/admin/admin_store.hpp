#pragma once

// The database an administrator command works on: one store opened from the command's database
// URL, migrated, used for the command's one operation (several for a bulk add) and dropped when
// the command ends. The URL is kept beside it only to hide its password in error texts: no
// administrator command prints the URL.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_storage/storage.hpp"

namespace agent_cli::admin {

class AdminStore {
 public:
  AdminStore(std::unique_ptr<agent_storage::Storage> storage, std::string url)
      : storage_(std::move(storage)), url_(std::move(url)) {}

  [[nodiscard]] agent_storage::Storage& storage() const noexcept { return *storage_; }

  // "{step}: {the storage error's text}", any password of the URL hidden; no causes.
  [[nodiscard]] CommandError failure(std::string_view step, const agent_storage::StorageError& error) const;

 private:
  std::unique_ptr<agent_storage::Storage> storage_;
  std::string url_;
};

// The store of `database_url`, opened with `agent_storage::open` (every driver call on
// `blocking`) and migrated, which creates the schema and the default organisation of an empty
// database. Errors, no causes, the URL's password hidden: "storage: " and the open error's text;
// "migrate: " and the migration error's text (the opened store is dropped). `blocking` must
// outlive the returned store.
[[nodiscard]] agent_async::Task<std::expected<AdminStore, CommandError>> open_and_migrate(
    std::string database_url, std::shared_ptr<agent_async::BlockingPool> blocking);

// The organisation a command works in: `org_id` exactly as given (whether it exists is left to
// the operation that uses it), else the store's default organisation. Error: "default org: "
// and the storage error's text. `store` must stay alive until the task has completed.
[[nodiscard]] agent_async::Task<std::expected<std::string, CommandError>> resolve_org(
    const AdminStore& store, std::optional<std::string> org_id);

// A store opened for a command that works in one organisation, with that organisation's id.
struct OrgStore {
  AdminStore store;
  std::string org_id;
};

// open_and_migrate, then resolve_org with `org_id`; the errors of both.
[[nodiscard]] agent_async::Task<std::expected<OrgStore, CommandError>> open_in_org(
    std::string database_url, std::optional<std::string> org_id, std::shared_ptr<agent_async::BlockingPool> blocking);

}  // namespace agent_cli::admin
