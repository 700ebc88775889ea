#pragma once

// The permission rule store over the database: every rule is one row of the "permission_rules"
// table of the shared storage, unique on (organisation, extension), so rules survive restarts.
// The rows' timestamps are not carried into the rules. The store keeps no state of its own.
//
// Storage failures never reach the caller. Each is logged at error level with the field error
// (the storage error's text form, which never holds a database password) and the rule's
// org_id and extension_id (list: org_id alone), and answered neutrally:
// - upsert: "permission rule upsert failed"; the rule made of the given organisation, extension
//   and lists, as if stored;
// - get: "permission rule get failed"; none;
// - list: "permission rule list failed"; an empty list;
// - remove: "permission rule remove failed"; false. A NotFound (no such rule) is answered false
//   without a log line.
// Each operation awaits one storage call, whose driver work runs on the storage's blocking pool.

#include <memory>
#include <string_view>

#include "agent_runtime/permission_store/permission_store.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::permission_store {

// The messages of the log lines.
inline constexpr std::string_view kUpsertFailedMessage = "permission rule upsert failed";
inline constexpr std::string_view kGetFailedMessage = "permission rule get failed";
inline constexpr std::string_view kListFailedMessage = "permission rule list failed";
inline constexpr std::string_view kRemoveFailedMessage = "permission rule remove failed";

class DbPermissionStore final : public PermissionStore {
 public:
  // A store over `storage`, shared with the rest of the runtime. `storage` must be non-null and
  // migrated.
  explicit DbPermissionStore(std::shared_ptr<agent_storage::Storage> storage);

  // The operations of `PermissionStore`, each one storage call (upsert_permission_rule, which
  // inserts the row or replaces its lists and reads it back; get_permission_rule;
  // list_permission_rules; remove_permission_rule), answered as the header says.
  agent_async::Task<PermissionRule> upsert(std::string org_id, std::string extension_id,
                                           agent_proto::Permissions permissions) override;
  agent_async::Task<std::optional<PermissionRule>> get(std::string org_id, std::string extension_id) override;
  agent_async::Task<std::vector<PermissionRule>> list(std::string org_id) override;
  agent_async::Task<bool> remove(std::string org_id, std::string extension_id) override;

 private:
  std::shared_ptr<agent_storage::Storage> storage_;
};

}  // namespace agent_runtime::permission_store
