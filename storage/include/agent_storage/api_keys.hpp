#pragma once

// API keys as stored: the lookup prefix and the password hash of a key, never the key itself.
// Keys belong to an organisation; neither the name nor the prefix is unique, so a prefix lookup
// may return several candidates, which the caller verifies against their hashes.

#include <optional>
#include <string>

#include "agent_auth/scope.hpp"
#include "agent_proto/time/timestamp.hpp"

namespace agent_storage::api_keys {

struct ApiKeyRecord {
  std::string id;  // a version-4 UUID made by the store
  std::string org_id;
  std::string name;
  agent_auth::scope::Scope scope = agent_auth::scope::Scope::read;  // stored as its name
  std::string key_prefix;
  std::string hash;  // never interpreted by the store
  agent_proto::time::Timestamp created_at{};
  std::optional<agent_proto::time::Timestamp> revoked_at;  // present exactly when revoked
  std::optional<agent_proto::time::Timestamp> last_used_at;

  friend bool operator==(const ApiKeyRecord&, const ApiKeyRecord&) = default;
};

struct CreateApiKeyRequest {
  std::string org_id;
  std::string name;
  agent_auth::scope::Scope scope = agent_auth::scope::Scope::read;
  std::string key_prefix;
  std::string hash;
};

}  // namespace agent_storage::api_keys
