// The administrator key bootstrap over real databases (SQLite file, and PostgreSQL when the tests
// have one), keys hashed at a low argon2id cost: the first start seeds one row, later starts find
// it, rows sharing the lookup prefix (a revoked bootstrap key among them) are left alone, text
// that is no key is refused without showing it, and failing lookups, hashing and inserts give
// their exact errors.

#include "agent_runtime/auth/bootstrap_admin_api_key.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_proto/json/json.hpp"
#include "support/failing_key_storage.hpp"
#include "support/issued_keys.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::auth {
namespace {

using agent_auth::key::ApiKeyPlaintext;
using agent_auth::scope::Scope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_storage::api_keys::ApiKeyRecord;
using test_support::run_task;
using Result = std::expected<BootstrapOutcome, FrameworkError>;

// Gives each outcome a fixed name so results compare as strings and a failed check prints readable
// text; "?" covers any value outside the three.
std::string_view outcome_name(BootstrapOutcome outcome) {
  switch (outcome) {
    case BootstrapOutcome::Seeded:
      return "Seeded";
    case BootstrapOutcome::AlreadyPresent:
      return "AlreadyPresent";
    case BootstrapOutcome::Collision:
      return "Collision";
  }
  return "?";
}

// A missing result means the task did not finish, and an error shows its debug string, so a
// failure message tells these apart from a wrong outcome.
std::string describe(const std::optional<Result>& result) {
  if (!result) return "did not finish";
  if (!*result) return "error " + (*result).error().debug_string();
  return std::string(outcome_name(**result));
}

// The key-library error's JSON form as the bootstrap reports it.
Json auth_error_json(std::string_view code, std::string_view message, Json details = Json::object()) {
  // The expected form always has retryable false, and empty details unless a case passes its own.
  return Json{{"code", code}, {"message", message}, {"details", std::move(details)}, {"retryable", false}};
}

// The refusal message is fixed and holds no part of the refused text; its length, 147 bytes, is
// also checked below.
const std::string kInvalidKeyMessage =
    "QUELMO_ADMIN_API_KEY is not a valid Quelmo api_key plaintext (expected `quelmo_<64 hex>`); generate one with "
    "`KEY=\"quelmo_$(openssl rand -hex 32)\"`";

// A database of the case's kind, migrated, with its default organisation; keys hashed at the
// lowest argon2id cost while the test runs.
class BootstrapFixture {
 protected:
  // The low cost keeps every hash in the test fast, and TearDown resets it with zeros. The
  // database is then made on the shared pool, storage is opened from it, and its default
  // organisation is read as the one to seed into.
  void open(const test_support::DatabaseKind& kind) {
    agent_auth::hash::set_argon2_cost(8, 1, 1);
    database_ = kind.make(blocking_);
    storage_ = database_->open_storage();
    ASSERT_NE(storage_, nullptr);
    org_ = run_task(storage_->default_org_id())->value();
  }

  // Runs the bootstrap of `text` against `storage`, the text handed over as the start command
  // hands it.
  std::optional<Result> bootstrap(std::shared_ptr<agent_storage::Storage> storage, std::string text) {
    return run_task(bootstrap_admin_api_key(std::move(storage), org_, std::move(text), blocking_));
  }
  // Uses the fixture's own storage; the failure test passes a faulting wrapper to the other
  // overload instead.
  std::optional<Result> bootstrap(std::string text) { return bootstrap(storage_, std::move(text)); }

  // Every key of every organisation, revoked ones included.
  std::vector<ApiKeyRecord> all_keys() {
    // Because keys are listed per organisation, keys in any organisation, such as the "other" one
    // made below, count when rows are compared before and after.
    std::vector<ApiKeyRecord> keys;
    const auto orgs = run_task(storage_->list_orgs());
    for (const auto& org : orgs->value()) {
      auto listed = run_task(storage_->list_api_keys(org.id));
      for (auto& key : listed->value()) keys.push_back(std::move(key));
    }
    return keys;
  }

  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<test_support::TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_;
};

class BootstrapAdminApiKeyTest : public BootstrapFixture, public testing::TestWithParam<test_support::DatabaseKind> {
 protected:
  void SetUp() override {
    // A database kind that cannot be used here, such as PostgreSQL when none is available, skips
    // the test with its reason instead of failing it.
    if (auto why = GetParam().unavailable()) GTEST_SKIP() << *why;
    open(GetParam());
  }
  // Resets the cost that open lowered, so it does not outlast the test.
  void TearDown() override { agent_auth::hash::set_argon2_cost(0, 0, 0); }
};

TEST_P(BootstrapAdminApiKeyTest, SeedsTheKeyOnceAndFindsItOnLaterStarts) {
  const std::string text = ApiKeyPlaintext::generate().expose();

  std::string handed = text;
  // Called directly rather than through bootstrap() so the test keeps the moved-from string and
  // can check that the call emptied it.
  auto first = run_task(bootstrap_admin_api_key(storage_, org_, std::move(handed), blocking_));
  EXPECT_TRUE(handed.empty());
  ASSERT_EQ(describe(first), "Seeded");

  std::vector<ApiKeyRecord> keys = all_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].org_id, org_);
  EXPECT_EQ(keys[0].name, "bootstrap-admin");
  EXPECT_EQ(keys[0].scope, Scope::admin);
  // The stored lookup prefix is the 12 characters just past the 7-character key prefix; for a key
  // whose tail begins "0123456789abcdef" it is "0123456789ab".
  EXPECT_EQ(keys[0].key_prefix, text.substr(7, 12));
  EXPECT_FALSE(keys[0].revoked_at.has_value());
  std::string copy = text;
  auto key = ApiKeyPlaintext::from_plaintext(std::move(copy));
  ASSERT_TRUE(key.has_value());
  // The stored hash must verify against the same plaintext rebuilt from its text.
  EXPECT_EQ(agent_auth::hash::verify_key(*key, keys[0].hash), true);

  // A later start opens the database anew.
  auto reopened = database_->open_storage();
  ASSERT_NE(reopened, nullptr);
  // Two later starts on freshly opened storage both find the key and, as the comparison with
  // all_keys shows, add or change no row.
  EXPECT_EQ(describe(bootstrap(reopened, text)), "AlreadyPresent");
  EXPECT_EQ(describe(bootstrap(reopened, text)), "AlreadyPresent");
  EXPECT_EQ(all_keys(), keys);
}

// Each case stores rows that share the new key's lookup prefix; whatever the outcome, the
// bootstrap must leave every row as it was.
TEST_P(BootstrapAdminApiKeyTest, LeavesRowsSharingTheLookupPrefixAsTheyAre) {
  const std::string other_org = run_task(storage_->create_org("other"))->value().id;
  struct Case {
    std::string name;
    // Stores rows for the key `text`; the bootstrap then runs with `text`.
    std::function<void(const std::string& text)> arrange;
    std::string_view outcome;
  };
  // In these cases the outcome is AlreadyPresent when an unrevoked row holds this key's hash,
  // whatever its organisation, name or scope. Any other row with the prefix, a revoked copy of
  // this key, or a stored value that is no hash gives Collision, and nothing is seeded.
  const std::vector<Case> cases = {
      {"ThisKeyRevoked",
       [&](const std::string& text) {
         const auto issued = test_support::issue_key(*storage_, text, Scope::admin, org_);
         ASSERT_TRUE(run_task(storage_->revoke_api_key(issued.record.id))->has_value());
       },
       "Collision"},
      {"AnotherKeySharingThePrefix",
       [&](const std::string& text) {
         test_support::issue_key(*storage_, test_support::sharing_prefix_of(text), Scope::admin, org_);
       },
       "Collision"},
      {"AnotherKeySharingThePrefixRevoked",
       [&](const std::string& text) {
         const auto issued =
             test_support::issue_key(*storage_, test_support::sharing_prefix_of(text), Scope::read, other_org);
         ASSERT_TRUE(run_task(storage_->revoke_api_key(issued.record.id))->has_value());
       },
       "Collision"},
      {"AStoredHashThatIsNoHash",
       [&](const std::string& text) {
         // Stored straight through storage, with a prefix that matches the key but a hash field
         // that cannot be parsed.
         agent_storage::api_keys::CreateApiKeyRequest request{org_, "broken", Scope::admin, text.substr(7, 12),
                                                              "not a hash"};
         ASSERT_TRUE(run_task(storage_->create_api_key(std::move(request)))->has_value());
       },
       "Collision"},
      {"ThisKeyInAnotherOrganisationWithAnotherNameAndScope",
       [&](const std::string& text) { test_support::issue_key(*storage_, text, Scope::read, other_org); },
       "AlreadyPresent"},
      {"ThisKeyBesideAnotherSharingThePrefix",
       [&](const std::string& text) {
         test_support::issue_key(*storage_, test_support::sharing_prefix_of(text), Scope::admin, org_);
         test_support::issue_key(*storage_, text, Scope::admin, org_);
       },
       "AlreadyPresent"},
      {"ThisKeyRevokedAndStoredAgain",
       [&](const std::string& text) {
         const auto issued = test_support::issue_key(*storage_, text, Scope::admin, org_);
         ASSERT_TRUE(run_task(storage_->revoke_api_key(issued.record.id))->has_value());
         test_support::issue_key(*storage_, text, Scope::admin, org_);
       },
       "AlreadyPresent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh random key, so rows left by earlier cases in the same database almost
    // surely do not share its prefix.
    const std::string text = ApiKeyPlaintext::generate().expose();
    c.arrange(text);
    const std::vector<ApiKeyRecord> before = all_keys();
    EXPECT_EQ(describe(bootstrap(text)), c.outcome);
    EXPECT_EQ(all_keys(), before);
  }
}

// Runs each parameterised test on SQLite and on PostgreSQL, naming each run after its kind.
INSTANTIATE_TEST_SUITE_P(Databases, BootstrapAdminApiKeyTest,
                         testing::Values(test_support::sqlite_database(), test_support::postgres_database()),
                         [](const testing::TestParamInfo<test_support::DatabaseKind>& info) { return info.param.name; });

// The refusal and fault tests run on a SQLite database only.
class BootstrapAdminApiKeyFailureTest : public BootstrapFixture, public testing::Test {
 protected:
  void SetUp() override { open(test_support::sqlite_database()); }
  void TearDown() override { agent_auth::hash::set_argon2_cost(0, 0, 0); }
};

TEST_F(BootstrapAdminApiKeyFailureTest, RefusesTextThatIsNoKeyWithoutShowingIt) {
  // Sixty-four 'a' characters form a valid tail; each case breaks one rule around it.
  const std::string tail(64, 'a');
  struct Case {
    std::string name;
    std::string text;
    Json underlying;
  };
  // Upper-case hex is refused like any non-hex character, and a leading space is not trimmed but
  // read as a wrong prefix. The short tail reports its expected and actual lengths as strings.
  const std::vector<Case> cases = {
      {"WrongProductPrefix", "quelmx_" + tail,
       auth_error_json("KeyMalformed", "api key missing quelmo_ prefix")},
      {"TailTooShort", "quelmo_" + tail.substr(1),
       auth_error_json("KeyMalformed", "api key has wrong length", Json{{"expected", "64"}, {"actual", "63"}})},
      {"TailNotHexadecimal", "quelmo_" + tail.substr(1) + "g",
       auth_error_json("KeyMalformed", "api key tail must be lowercase hex")},
      {"TailInUpperCase", "quelmo_" + std::string(64, 'A'),
       auth_error_json("KeyMalformed", "api key tail must be lowercase hex")},
      {"Untrimmed", " quelmo_" + tail, auth_error_json("KeyMalformed", "api key missing quelmo_ prefix")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string handed = c.text;
    auto result = run_task(bootstrap_admin_api_key(storage_, org_, std::move(handed), blocking_));
    // Even refused text is emptied from the caller's string.
    EXPECT_TRUE(handed.empty());
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << describe(result);
    const FrameworkError& error = result->error();
    // Every refusal is reported as InternalError with the fixed message, and the key library's own
    // error is kept under "underlying" in details.
    EXPECT_EQ(error.code, FrameworkErrorCode::InternalError);
    EXPECT_EQ(error.message, kInvalidKeyMessage);
    EXPECT_EQ(error.message.size(), 147u);
    EXPECT_EQ(error.details, Json({{"underlying", c.underlying}}));
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
    // All but the first 7 characters of the input, which covers the whole tail, must appear
    // nowhere in the debug text.
    EXPECT_EQ(error.debug_string().find(c.text.substr(7)), std::string::npos);
  }
  // No refused text leaves a row behind.
  EXPECT_TRUE(all_keys().empty());
}

TEST_F(BootstrapAdminApiKeyFailureTest, ReportsFailingLookupsHashingAndInsertsExactly) {
  // Every storage fault is expected to surface under "storage_error" with this text.
  const Json storage_error = Json{{"storage_error", "QueryFailed: sqlite query failed"}};
  const std::string lookup = "failed to query api_keys by prefix during admin bootstrap";
  using Fault = test_support::FailingKeyStorage::Fault;
  struct Case {
    std::string name;
    Fault fault;
    bool invalid_cost;
    std::string message;
    Json details;
  };
  // A failing prefix search, organisation listing or key listing all give the same lookup message,
  // while a failing insert has its own.
  const std::vector<Case> cases = {
      {"PrefixLookup", Fault::find_by_prefix, false, lookup, storage_error},
      {"OrganisationListing", Fault::list_orgs, false, lookup, storage_error},
      {"KeyListing", Fault::list_api_keys, false, lookup, storage_error},
      {"Insert", Fault::create, false, "create_api_key failed during admin bootstrap", storage_error},
      {"Hashing", Fault::none, true, "argon2id hash failed during admin bootstrap",
       Json{{"underlying", auth_error_json("HashFailed", "argon2id parameter construction failed",
                                           Json{{"source", "Memory cost is too small"}})}}},
  };
  // One wrapper around the fixture's storage serves every case, with its fault switched per case;
  // with Fault::none the case fails only in hashing.
  auto faulty = std::make_shared<test_support::FailingKeyStorage>(storage_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faulty->fault = c.fault;
    // These cost parameters make the hashing case fail with the expected "Memory cost is too
    // small" source.
    if (c.invalid_cost) agent_auth::hash::set_argon2_cost(8, 1, 2);
    auto result = bootstrap(faulty, ApiKeyPlaintext::generate().expose());
    // The low cost is restored right after the call, so the cases that follow hash normally.
    agent_auth::hash::set_argon2_cost(8, 1, 1);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << describe(result);
    const FrameworkError& error = result->error();
    EXPECT_EQ(error.code, FrameworkErrorCode::InternalError);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.details, c.details);
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.partial_output.has_value());
  }
  // No failing case, the insert and hashing ones included, leaves a row.
  EXPECT_TRUE(all_keys().empty());
}

}  // namespace
}  // namespace agent_runtime::auth
