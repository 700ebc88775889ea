// Authentication against a real SQLite file holding keys issued through the storage, hashed at a
// low argon2id cost: every outcome, keys sharing a lookup prefix, a revoked row that the storage
// returns anyway, an unreadable key table, the in-memory store, and the last-use update that
// authentication does not wait for.

#include "agent_runtime/auth/resolve_principal.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/one_shot.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_auth/verify_cache.hpp"
#include "agent_runtime/auth/db_backed_api_key_store.hpp"
#include "agent_runtime/auth/in_memory_api_key_store.hpp"
#include "contract/forwarding_storage.hpp"
#include "support/issued_keys.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::auth {
namespace {

using agent_auth::key::ApiKeyPlaintext;
using agent_auth::scope::Scope;
using agent_storage::StorageResult;
using agent_storage::api_keys::ApiKeyRecord;
using test_support::run_task;

// Renders an outcome for the failure message of an EXPECT_EQ. The three refusal alternatives are
// tested first, and anything else is read as a Principal whose id, organisation and scope name are
// joined into one line.
std::string describe_outcome(const ResolveOutcome& outcome) {
  if (std::holds_alternative<NoKey>(outcome)) return "no key";
  if (std::holds_alternative<MalformedKey>(outcome)) return "malformed key";
  if (std::holds_alternative<NoMatchingKey>(outcome)) return "no matching key";
  const auto& principal = std::get<Principal>(outcome);
  return "principal " + principal.id + " of " + principal.org_id + " with scope " + std::string(principal.scope.name());
}

// A storage whose prefix lookup returns the revoked keys of one organisation too, as a faulty
// query would.
class RevokedKeysToo final : public agent_storage::contract::ForwardingStorage {
 public:
  // Keeps the organisation whose whole key list stands in for the answer to every prefix lookup.
  RevokedKeysToo(std::shared_ptr<agent_storage::Storage> inner, std::string org_id)
      : ForwardingStorage(std::move(inner)), org_id_(std::move(org_id)) {}

  // Lists every key of the one organisation and drops those whose key_prefix differs from the one
  // asked for. The test relies on this listing to hand revoked rows to the store. A failed listing
  // is returned as it is, so storage errors still reach the caller.
  StorageResult<std::vector<ApiKeyRecord>> find_api_keys_by_prefix(std::string key_prefix) override {
    auto keys = co_await inner_->list_api_keys(org_id_);
    if (keys) std::erase_if(*keys, [&](const ApiKeyRecord& key) { return key.key_prefix != key_prefix; });
    co_return keys;
  }

 private:
  std::string org_id_;
};

// A storage whose last-use update waits until the test releases it, and says when it is done.
class HeldTouch final : public agent_storage::contract::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;

  // Waits for release before forwarding the update. A caller that only started the touch can
  // therefore read the row while it is still untouched. `done` fires after the inner update
  // returns, whatever its result.
  StorageResult<void> touch_api_key_last_used(std::string id) override {
    co_await release.wait();
    auto touched = co_await inner_->touch_api_key_last_used(std::move(id));
    done.fire();
    co_return touched;
  }

  // Fired by the test to let the held update proceed.
  agent_async::OneShot<> release;
  // Awaited by the test so that its next read comes after the update.
  agent_async::OneShot<> done;
};

class ResolvePrincipalTest : public test_support::KeyStorageTest {
 protected:
  void SetUp() override {
    KeyStorageTest::SetUp();
    // A fatal failure in the base setup leaves no usable storage, so no store is built over it.
    if (HasFatalFailure()) return;
    store_ = std::make_shared<DbBackedApiKeyStore>(storage_);
  }

  using Issued = test_support::IssuedKey;

  Issued issue(std::string text, Scope scope, const std::string& org_id) {
    return test_support::issue_key(*storage_, std::move(text), scope, org_id);
  }
  // Issues a freshly generated key in the fixture's organisation.
  Issued issue(Scope scope) { return test_support::issue_key(*storage_, scope, org_); }

  ResolveOutcome resolve(ApiKeyStore& store, std::optional<std::string> key) {
    // An unfinished task yields an empty optional, which is compared as NoKey, so the case fails
    // on its expectation instead of dereferencing nothing.
    return run_task(resolve_principal(store, verifier_, std::move(key))).value_or(NoKey{});
  }
  ResolveOutcome resolve(std::optional<std::string> key) { return resolve(*store_, std::move(key)); }

  static Principal principal_of(const Issued& issued) { return issued.principal(); }

  std::optional<agent_proto::time::Timestamp> last_used_of(const Issued& issued) {
    return test_support::last_used_of(*storage_, issued);
  }

  std::shared_ptr<ApiKeyStore> store_;
  // A single cache is shared by every resolve in one test, which is what lets the second resolve
  // of an issued key be answered from the cache.
  std::shared_ptr<agent_auth::verify_cache::VerifyCache> cache_ =
      agent_auth::verify_cache::VerifyCache::create(64, 3600);
  // This member must stay declared after cache_, because members are initialised in declaration
  // order and the verifier is built from the cache.
  KeyVerifier verifier_{cache_, blocking_};
  // Captures every log line, because the tests assert exactly what is logged and that key material
  // never appears.
  agent_proto::test_support::LogCapture logs_;
};

TEST_F(ResolvePrincipalTest, TurnsEachPresentedKeyIntoItsOutcome) {
  const Issued reader = issue(Scope::read);
  // This assumes the organisation is created; value() on a failed result does not give an id.
  const std::string other_org = run_task(storage_->create_org("other"))->value().id;
  const Issued elsewhere = issue(ApiKeyPlaintext::generate().expose(), Scope::schedule_admin, other_org);
  std::string upper = reader.text;
  // Subtracts 32 from each character at or above 'a' past the first seven, which turns 'a' to 'z'
  // into capitals. The first seven characters stay as issued, and the altered key must be refused
  // for its shape.
  std::transform(upper.begin() + 7, upper.end(), upper.begin() + 7, [](char c) { return c >= 'a' ? c - 32 : c; });

  struct Case {
    std::string_view name;
    std::optional<std::string> key;
    ResolveOutcome outcome;
  };
  // Order matters here: "IssuedAgainFromTheCache" comes after "Issued", so it resolves a key that
  // has already been verified once. An empty string counts as no key, but a single space is
  // malformed.
  const std::vector<Case> cases = {
      {"Absent", std::nullopt, NoKey{}},
      {"Empty", "", NoKey{}},
      {"Blank", " ", MalformedKey{}},
      {"WrongProduct", "sk_" + reader.text.substr(3), MalformedKey{}},
      {"Short", reader.text.substr(0, 70), MalformedKey{}},
      {"UpperCaseDigits", upper, MalformedKey{}},
      {"WithNewline", reader.text + "\n", MalformedKey{}},
      {"NeverIssued", ApiKeyPlaintext::generate().expose(), NoMatchingKey{}},
      {"SamePrefixOtherKey", test_support::sharing_prefix_of(reader.text), NoMatchingKey{}},
      {"Issued", reader.text, principal_of(reader)},
      {"IssuedAgainFromTheCache", reader.text, principal_of(reader)},
      {"OtherOrganisation", elsewhere.text, Principal{elsewhere.record.id, other_org, Scope::schedule_admin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResolveOutcome outcome = resolve(c.key);
    EXPECT_EQ(outcome, c.outcome) << describe_outcome(outcome);
  }
  // Authentication itself leaves the last use alone, and logs nothing.
  EXPECT_EQ(last_used_of(reader), std::nullopt);
  // Refusals for missing, malformed and unmatched keys log nothing.
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(ResolvePrincipalTest, KeysSharingAPrefixAuthenticateAsThemselves) {
  const Issued first = issue(Scope::read);
  // The second key is built to share the first's lookup prefix, and the assertion confirms that
  // each lookup really yields two candidates that must be told apart by more than the prefix.
  const Issued second = issue(test_support::sharing_prefix_of(first.text), Scope::admin, org_);
  ASSERT_EQ(first.record.key_prefix, second.record.key_prefix);
  EXPECT_EQ(resolve(second.text), ResolveOutcome(principal_of(second)));
  EXPECT_EQ(resolve(first.text), ResolveOutcome(principal_of(first)));
}

TEST_F(ResolvePrincipalTest, RevokedKeyIsRefusedEvenWhenTheStorageReturnsIt) {
  const Issued revoked = issue(Scope::admin);
  const Issued live = issue(test_support::sharing_prefix_of(revoked.text), Scope::run, org_);
  // The revoked key and the live key share a prefix, so the faulty storage returns both for one
  // lookup.
  ASSERT_TRUE(run_task(storage_->revoke_api_key(revoked.record.id))->has_value());
  DbBackedApiKeyStore store(std::make_shared<RevokedKeysToo>(storage_, org_));

  const auto candidates = run_task(store.find_by_prefix(revoked.record.key_prefix)).value();
  // The store itself drops the revoked row the storage handed back, leaving only the live key as a
  // candidate.
  ASSERT_EQ(candidates.size(), 1U);
  EXPECT_EQ(candidates.front().id, live.record.id);
  EXPECT_EQ(resolve(store, revoked.text), ResolveOutcome(NoMatchingKey{}));
  EXPECT_EQ(resolve(store, live.text), ResolveOutcome(principal_of(live)));
}

TEST_F(ResolvePrincipalTest, UnreadableKeyTableRefusesTheKeyAndLogsWithoutIt) {
  const Issued issued = issue(Scope::admin);
  // Dropping the table makes every later key query fail inside the storage.
  database_.execute_directly("DROP TABLE api_keys");

  // A failed lookup is refused as NoMatchingKey, not surfaced as an error.
  EXPECT_EQ(resolve(issued.text), ResolveOutcome(NoMatchingKey{}));
  // The touch still reports success even though its update fails; the failure shows only as a
  // warning.
  EXPECT_TRUE(test_support::run_void_task(store_->touch_last_used(issued.record.id)));

  const auto lines = logs_.lines();
  // Exactly two lines are expected: an error for the failed lookup and a warning for the failed
  // touch.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].level, agent_log::Level::error);
  EXPECT_EQ(lines[0].text, "find_api_keys_by_prefix failed err=QueryFailed: sqlite query failed");
  EXPECT_EQ(lines[1].level, agent_log::Level::warn);
  EXPECT_EQ(lines[1].text,
            "touch_api_key_last_used failed err=QueryFailed: sqlite query failed api_key_id=" + issued.record.id);
  // Neither line may quote the key's prefix or its stored hash.
  for (const auto& line : lines) {
    EXPECT_EQ(line.text.find(issued.record.key_prefix), std::string::npos);
    EXPECT_EQ(line.text.find(issued.record.hash), std::string::npos);
  }
}

TEST_F(ResolvePrincipalTest, WithoutADatabaseOnlyTheAbsentKeyPasses) {
  InMemoryApiKeyStore store;
  const Issued issued = issue(Scope::admin);
  EXPECT_EQ(resolve(store, std::nullopt), ResolveOutcome(NoKey{}));
  // The key was issued into the database, not into this empty in-memory store, so no candidate
  // matches it.
  EXPECT_EQ(resolve(store, issued.text), ResolveOutcome(NoMatchingKey{}));
  // Even without keys, a presented key is checked for its shape first.
  EXPECT_EQ(resolve(store, "quelmo_"), ResolveOutcome(MalformedKey{}));
}

// Holds what one authentication saw, plus the key's last use read twice: once while the touch is
// held, and once after it is done.
struct TouchObservation {
  ResolveOutcome outcome;
  std::optional<agent_proto::time::Timestamp> before_release;
  std::optional<agent_proto::time::Timestamp> after_release;
};

// Authenticates `key`, starts the last-use update, and reads the key's row while the update is
// held and once it has been released and is done.
agent_async::Task<TouchObservation> authenticate_and_touch(std::shared_ptr<HeldTouch> storage, KeyVerifier& verifier,
                                                           std::string key, std::string org_id) {
  auto store = std::make_shared<DbBackedApiKeyStore>(storage);
  ResolveOutcome outcome = co_await resolve_principal(*store, verifier, std::move(key));
  TouchObservation seen{std::move(outcome), std::nullopt, std::nullopt};
  const auto* principal = std::get_if<Principal>(&seen.outcome);
  // A refusal starts no touch, and both readings stay empty.
  if (principal == nullptr) co_return seen;
  // This await must return while the update is still held. If it waited for the update to finish
  // it would never return, because release is fired only below.
  co_await start_touch_last_used(store, principal->id);
  auto held = co_await storage->list_api_keys(org_id);
  // The organisation holds only the one key issued by the test, so front() is that key's row.
  if (held && !held->empty()) seen.before_release = held->front().last_used_at;
  storage->release.fire();
  // Waiting for done ensures the second read comes after the update has been written.
  co_await storage->done.wait();
  auto touched = co_await storage->list_api_keys(org_id);
  if (touched && !touched->empty()) seen.after_release = touched->front().last_used_at;
  co_return seen;
}

TEST_F(ResolvePrincipalTest, LastUseIsRecordedWithoutHoldingUpAuthentication) {
  const Issued issued = issue(Scope::run);
  const auto storage = std::make_shared<HeldTouch>(storage_);
  const auto seen = run_task(authenticate_and_touch(storage, verifier_, issued.text, org_));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->outcome, ResolveOutcome(principal_of(issued)));
  // While the update was held, the last use was still unset.
  EXPECT_EQ(seen->before_release, std::nullopt);
  EXPECT_TRUE(seen->after_release.has_value());
}

}  // namespace
}  // namespace agent_runtime::auth
