// What a Register's key makes of the connection, against a real SQLite key store holding keys
// issued for the test at a low argon2id cost: the local development principal with and without
// a default organisation, "" as no key, required authentication, and every kind of rejected key,
// which never falls back to the local development principal; the last use recorded only for a
// key that authenticated; and a repeated key answered from the verification cache.

#include "agent_runtime/server/register_authentication.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_auth/verify_cache.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/auth/in_memory_api_key_store.hpp"
#include "support/issued_keys.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::server {
namespace {

using agent_auth::scope::Scope;
using agent_proto::FrameworkErrorCode;
using test_support::IssuedKey;
using test_support::issue_key;
using test_support::run_task;

using Authenticated = std::expected<auth::Principal, agent_proto::FrameworkError>;

// Builds a fresh RegisterAuthentication for every call, but over the fixture's one store and one
// verifier, so the verification cache outlives single Register checks within a test; store_ stays
// null until a test chooses a store.
class RegisterAuthenticationTest : public test_support::KeyStorageTest {
 protected:
  // Runs authenticate_register to completion; when run_task yields no result, the call reports an
  // InternalError with the message "timed out", which no case expects, so the mismatch shows up in
  // the failing assertion instead of a crash.
  Authenticated authenticate(bool required, std::optional<std::string> default_org, std::optional<std::string> key) {
    RegisterAuthentication authentication{store_, verifier_, required, std::move(default_org)};
    auto outcome = run_task(authenticate_register(std::move(authentication), std::move(key)));
    if (!outcome) return std::unexpected(agent_proto::FrameworkError(FrameworkErrorCode::InternalError, "timed out"));
    return std::move(*outcome);
  }

  std::shared_ptr<auth::ApiKeyStore> store_;
  // One cache per fixture, reached only through verifier_, which is what lets the last test answer
  // a repeated key without running argon2id again.
  std::shared_ptr<agent_auth::verify_cache::VerifyCache> cache_ =
      agent_auth::verify_cache::VerifyCache::create(64, 3600);
  // Verification runs on the fixture's blocking pool, and a key that has already succeeded is
  // answered from cache_.
  std::shared_ptr<auth::KeyVerifier> verifier_ = std::make_shared<auth::KeyVerifier>(cache_, blocking_);

  // Only tests that call this see the keys issued into storage_; the second test uses an in-memory
  // store instead.
  void use_database_store() { store_ = std::make_shared<auth::DbBackedApiKeyStore>(storage_); }
};

TEST_F(RegisterAuthenticationTest, MapsEachPresentedKeyToItsPrincipalOrRefusal) {
  use_database_store();
  const IssuedKey reader = issue_key(*storage_, Scope::read, org_);
  const IssuedKey first = issue_key(*storage_, Scope::run, org_);
  // second is issued with a text sharing first's prefix, so the last two cases check that each of
  // the two keys still authenticates as its own principal.
  const IssuedKey second = issue_key(*storage_, test_support::sharing_prefix_of(first.text), Scope::admin, org_);
  const IssuedKey revoked = issue_key(*storage_, Scope::admin, org_);
  // Revoking before any case runs is what makes RevokedKey fail and leaves revoked with no last
  // use at the end.
  ASSERT_TRUE(run_task(storage_->revoke_api_key(revoked.record.id))->has_value());
  // A freshly generated key that was never stored: well formed, but unknown to the store.
  const std::string never_issued = agent_auth::key::ApiKeyPlaintext::generate().expose();

  // The principal for a Register without a key when authentication is not required: admin scope,
  // with organisation "local-dev" unless a default organisation is set.
  const auth::Principal local_dev{"local-dev", "local-dev", Scope::admin};
  const auth::Principal local_dev_of_org{"local-dev", "org-7", Scope::admin};
  const std::string_view rejected = "api_key rejected";
  const std::string_view required_text = "auth.required = true: every Register must carry an api_key";

  // Success cases leave code and message at their defaults, which the loop never reads for them.
  struct Case {
    std::string_view name;
    bool required;
    std::optional<std::string> default_org;
    std::optional<std::string> key;
    std::optional<auth::Principal> principal;  // none: refused with `code` and `message`
    FrameworkErrorCode code = FrameworkErrorCode::InternalError;
    std::string_view message = "";
  };
  // A missing or empty key gives AuthenticationRequired only when required is set; any presented
  // key that fails gives AuthenticationFailed with one message whatever the reason, and never the
  // local development principal even though required is false. A valid key wins over default_org:
  // IssuedKey gets the key's own principal although org-7 is set.
  const std::vector<Case> cases = {
      {"NoKeyIsLocalDev", false, std::nullopt, std::nullopt, local_dev},
      {"NoKeyTakesTheDefaultOrganisation", false, "org-7", std::nullopt, local_dev_of_org},
      {"EmptyKeyIsNoKey", false, "org-7", "", local_dev_of_org},
      {"NoKeyWhenRequired", true, "org-7", std::nullopt, std::nullopt, FrameworkErrorCode::AuthenticationRequired,
       required_text},
      {"EmptyKeyWhenRequired", true, std::nullopt, "", std::nullopt, FrameworkErrorCode::AuthenticationRequired,
       required_text},
      {"MalformedKey", false, std::nullopt, "quelmo_123", std::nullopt, FrameworkErrorCode::AuthenticationFailed,
       rejected},
      {"UnknownKey", false, "org-7", never_issued, std::nullopt, FrameworkErrorCode::AuthenticationFailed, rejected},
      {"RevokedKey", false, std::nullopt, revoked.text, std::nullopt, FrameworkErrorCode::AuthenticationFailed,
       rejected},
      {"SamePrefixNeverIssued", false, std::nullopt, test_support::sharing_prefix_of(reader.text), std::nullopt,
       FrameworkErrorCode::AuthenticationFailed, rejected},
      {"IssuedKey", true, "org-7", reader.text, reader.principal()},
      {"FirstOfTwoSharingAPrefix", true, std::nullopt, first.text, first.principal()},
      {"SecondOfTwoSharingAPrefix", false, std::nullopt, second.text, second.principal()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Authenticated outcome = authenticate(c.required, c.default_org, c.key);
    if (c.principal) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
      EXPECT_EQ(*outcome, *c.principal);
      continue;
    }
    // The streamed id is evaluated only when the assertion fails, that is when outcome holds a
    // principal, so the dereference is valid there.
    ASSERT_FALSE(outcome.has_value()) << outcome->id;
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    // Every refusal, whatever kind of key failed, carries no details.
    EXPECT_EQ(outcome.error().details, std::nullopt);
    EXPECT_FALSE(outcome.error().retryable);
  }
  // The last use is recorded for the keys that authenticated, and only for them.
  EXPECT_TRUE(test_support::last_used_of(*storage_, reader).has_value());
  EXPECT_TRUE(test_support::last_used_of(*storage_, first).has_value());
  EXPECT_TRUE(test_support::last_used_of(*storage_, second).has_value());
  // revoked never authenticated, so nothing wrote its last use; the never-issued keys have no
  // record to read and are not checked.
  EXPECT_EQ(test_support::last_used_of(*storage_, revoked), std::nullopt);
}

TEST_F(RegisterAuthenticationTest, WithoutADatabaseEveryPresentedKeyIsRefused) {
  // The in-memory store holds none of the keys issued into storage_, so the issued admin key is
  // refused like an unknown key, while no key still gives the local development principal.
  store_ = std::make_shared<auth::InMemoryApiKeyStore>();
  const IssuedKey issued = issue_key(*storage_, Scope::admin, org_);
  const Authenticated with_key = authenticate(false, std::nullopt, issued.text);
  ASSERT_FALSE(with_key.has_value());
  EXPECT_EQ(with_key.error().code, FrameworkErrorCode::AuthenticationFailed);
  EXPECT_EQ(with_key.error().message, "api_key rejected");
  const Authenticated without = authenticate(false, std::nullopt, std::nullopt);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->id, "local-dev");
}

TEST_F(RegisterAuthenticationTest, RepeatedKeyIsAnsweredFromTheCacheWithoutArgon2) {
  use_database_store();
  const IssuedKey issued = issue_key(*storage_, Scope::run, org_);
  const IssuedKey other = issue_key(*storage_, Scope::run, org_);
  // This first check runs argon2id at the fixture's cost and, on success, leaves the result for
  // this key in cache_.
  ASSERT_TRUE(authenticate(true, std::nullopt, issued.text).has_value());

  // From here on every argon2id computation fails (eight KiB cannot hold two lanes), so only a
  // key whose success is cached can still authenticate.
  agent_auth::hash::set_argon2_cost(8, 1, 2);
  const Authenticated cached = authenticate(true, std::nullopt, issued.text);
  ASSERT_TRUE(cached.has_value()) << cached.error().text();
  EXPECT_EQ(*cached, issued.principal());
  // other was never verified, so it needs a fresh argon2id computation, which now fails, and it is
  // refused like any bad key.
  const Authenticated computed = authenticate(true, std::nullopt, other.text);
  ASSERT_FALSE(computed.has_value());
  EXPECT_EQ(computed.error().message, "api_key rejected");
}

}  // namespace
}  // namespace agent_runtime::server
