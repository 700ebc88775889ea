#pragma once

// Permission rules: the `Permissions` that an extension declared, recorded per organisation.
// When an extension registers, the server records its declared permissions under the server's
// default organisation, or removes the extension's rule when it declared none (so that client
// connections, which register under a fresh id each, leave no rule); nothing in the runtime
// reads them back (the permission checks of call arguments read the registry). At most one
// rule exists per (organisation, extension). The store comes in memory (the default) and over
// the database, chosen by [permissions] storage.
// No operation reports an error: the database form logs a failure and answers neutrally.

#include <optional>
#include <string>
#include <vector>

#include "agent_async/task.hpp"
#include "agent_proto/capability/permissions.hpp"

namespace agent_runtime::permission_store {

struct PermissionRule {
  std::string org_id;
  std::string extension_id;
  // The declared lists, each in declaration order.
  std::vector<std::string> fs_paths;
  std::vector<std::string> network;
  std::vector<std::string> env_vars;

  friend bool operator==(const PermissionRule&, const PermissionRule&) = default;
};

class PermissionStore {
 public:
  virtual ~PermissionStore() = default;

  // Records `permissions` as the rule of (`org_id`, `extension_id`), replacing an earlier rule
  // of the pair, and returns the rule now in effect.
  [[nodiscard]] virtual agent_async::Task<PermissionRule> upsert(std::string org_id, std::string extension_id,
                                                                 agent_proto::Permissions permissions) = 0;

  // The rule of (`org_id`, `extension_id`), or none.
  [[nodiscard]] virtual agent_async::Task<std::optional<PermissionRule>> get(std::string org_id,
                                                                             std::string extension_id) = 0;

  // The rules of `org_id`, by `extension_id` ascending byte by byte; none of another
  // organisation.
  [[nodiscard]] virtual agent_async::Task<std::vector<PermissionRule>> list(std::string org_id) = 0;

  // Removes the rule of (`org_id`, `extension_id`); true when there was one.
  [[nodiscard]] virtual agent_async::Task<bool> remove(std::string org_id, std::string extension_id) = 0;
};

}  // namespace agent_runtime::permission_store
