#pragma once

// Organisations: the tenants of the API-key, endpoint, session, budget, permission-rule and
// audit-log families. Exactly one organisation is the default once the schema is migrated; it
// can be renamed but not removed. Removing another organisation removes every row it owns.

#include <string>

#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::orgs {

struct OrgRecord {
  std::string id;  // a version-4 UUID made by the store
  std::string name;  // unique among all organisations, compared exactly
  bool is_default = false;
  agent_proto::time::Timestamp created_at{};

  friend bool operator==(const OrgRecord&, const OrgRecord&) = default;
};

}  // namespace agent_storage::orgs
