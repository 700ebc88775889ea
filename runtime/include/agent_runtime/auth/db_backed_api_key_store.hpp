#pragma once

// The key store over the database: candidates are the rows of the "api_keys" table of the
// shared storage, so keys issued by the administrator commands authenticate connections, and
// each successful authentication stamps its row's `last_used_at`.
//
// Failures never reach the caller:
// - `find_by_prefix`: a failed `find_api_keys_by_prefix` is logged at error level as
//   "find_api_keys_by_prefix failed" with the field err (the storage error's text form) and
//   answered with no records, so the key is refused;
// - `touch_last_used`: a failed `touch_api_key_last_used` is logged at warning level as
//   "touch_api_key_last_used failed" with the fields err and api_key_id.
// Neither line holds the presented key, its prefix or a stored hash; the storage error's text
// holds no database password. Each operation awaits one storage call, whose driver work runs on
// the storage's blocking pool; the store keeps no state of its own.

#include <memory>
#include <string_view>

#include "agent_runtime/auth/api_key_store.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::auth {

// The messages of the two log lines.
inline constexpr std::string_view kFindKeysFailedMessage = "find_api_keys_by_prefix failed";
inline constexpr std::string_view kTouchKeyFailedMessage = "touch_api_key_last_used failed";

class DbBackedApiKeyStore final : public ApiKeyStore {
 public:
  // A store over `storage`, shared with the rest of the runtime. `storage` must be non-null and
  // migrated.
  explicit DbBackedApiKeyStore(std::shared_ptr<agent_storage::Storage> storage);

  // The rows that `find_api_keys_by_prefix` returns, as records (id, org_id, hash, scope), in
  // the database's order; a row that has `revoked_at` set is dropped even though the storage
  // returned it. No records when the call fails (logged as the header says).
  agent_async::Task<std::vector<ApiKeyResolverRecord>> find_by_prefix(std::string prefix) override;

  // `touch_api_key_last_used` with `key_id` (an unknown id changes nothing); a failure is logged
  // as the header says.
  agent_async::Task<void> touch_last_used(std::string key_id) override;

 private:
  std::shared_ptr<agent_storage::Storage> storage_;
};

}  // namespace agent_runtime::auth
