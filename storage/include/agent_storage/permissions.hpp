#pragma once

// Permission rules: per (organisation, extension), the three lists of what an extension may
// touch (paths, network hosts, environment variables), kept in the given order as JSON arrays.

#include <string>
#include <vector>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::permissions {

struct PermissionRuleData {
  std::vector<std::string> fs_paths;
  std::vector<std::string> network;
  std::vector<std::string> env_vars;

  friend bool operator==(const PermissionRuleData&, const PermissionRuleData&) = default;
};

struct UpsertPermissionRuleRequest {
  std::string org_id;
  std::string extension_id;
  PermissionRuleData data;
};

struct PermissionRuleRecord {
  std::string org_id;
  std::string extension_id;  // (org_id, extension_id) is the key
  PermissionRuleData data;
  agent_proto::time::Timestamp created_at{};  // stamped by the store
  agent_proto::time::Timestamp updated_at{};

  friend bool operator==(const PermissionRuleRecord&, const PermissionRuleRecord&) = default;
};

}  // namespace agent_storage::permissions
