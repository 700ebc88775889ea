#pragma once

// API keys issued for a test as the administrator commands issue them: a well-formed key in
// clear, stored with its lookup prefix and argon2id hash (at whatever cost the test set), and
// keys made to share another key's lookup prefix; and a fixture holding an SQLite database for
// them, with hashing at a low cost while a test runs.

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_runtime/auth/principal.hpp"
#include "agent_storage/storage.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::test_support {

struct IssuedKey {
  std::string text;  // the key in clear
  agent_storage::api_keys::ApiKeyRecord record;

  [[nodiscard]] auth::Principal principal() const { return auth::Principal{record.id, record.org_id, record.scope}; }
};

// Stores `text` (a well-formed key) under `org_id` with `scope`.
inline IssuedKey issue_key(agent_storage::Storage& storage, std::string text, agent_auth::scope::Scope scope,
                           const std::string& org_id) {
  std::string copy = text;
  auto key = agent_auth::key::ApiKeyPlaintext::from_plaintext(std::move(copy));
  EXPECT_TRUE(key.has_value());
  auto hash = agent_auth::hash::hash_key(*key);
  EXPECT_TRUE(hash.has_value());
  agent_storage::api_keys::CreateApiKeyRequest request{org_id, "test key", scope, key->lookup_prefix(), *hash};
  auto record = run_task(storage.create_api_key(std::move(request)));
  EXPECT_TRUE(record && record->has_value());
  return IssuedKey{std::move(text), record->value()};
}

// A fresh key under `org_id` with `scope`.
inline IssuedKey issue_key(agent_storage::Storage& storage, agent_auth::scope::Scope scope, const std::string& org_id) {
  return issue_key(storage, agent_auth::key::ApiKeyPlaintext::generate().expose(), scope, org_id);
}

// A well-formed key in clear that shares the lookup prefix of `text` and differs after it.
inline std::string sharing_prefix_of(const std::string& text) {
  const std::size_t kept = agent_auth::key::kKeyPrefix.size() + agent_auth::key::kLookupPrefixLength;
  std::string other = text.substr(0, kept);
  for (std::size_t i = kept; i < text.size(); ++i) other += text[i] == '0' ? '1' : '0';
  return other;
}

// When the key was last used, read from the storage; none when never (or when it is gone).
inline std::optional<agent_proto::time::Timestamp> last_used_of(agent_storage::Storage& storage,
                                                                const IssuedKey& issued) {
  const auto keys = run_task(storage.list_api_keys(issued.record.org_id));
  if (!keys || !keys->has_value()) return std::nullopt;
  for (const auto& key : keys->value()) {
    if (key.id == issued.record.id) return key.last_used_at;
  }
  return std::nullopt;
}

// A migrated SQLite database of its own and its default organisation, with API keys hashed at
// the lowest argon2id cost while each test runs.
class KeyStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    agent_auth::hash::set_argon2_cost(8, 1, 1);
    storage_ = database_.open_storage();
    ASSERT_NE(storage_, nullptr);
    org_ = run_task(storage_->default_org_id())->value();
  }

  void TearDown() override { agent_auth::hash::set_argon2_cost(0, 0, 0); }

  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  SqliteTestDatabase database_{blocking_};
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_;
};

}  // namespace agent_runtime::test_support
