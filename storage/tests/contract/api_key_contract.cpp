// Contract: API keys. What a created key reads back as, the prefix lookup across organisations,
// revocation that keeps its first time, rotation that reactivates, last-use stamps, 32
// concurrent creations all stored (the start-up gate relies on that), the stored scope words
// and times, and stored texts read through the scope parser.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using agent_auth::scope::Scope;
using api_keys::ApiKeyRecord;
using api_keys::CreateApiKeyRequest;

// Every request gets the same fixed hash text, and the scope defaults to Scope::read, so only
// callers that pass a scope exercise other values.
CreateApiKeyRequest make_key(std::string org_id, std::string name, std::string prefix, Scope scope = Scope::read) {
  return CreateApiKeyRequest{std::move(org_id), std::move(name), scope, std::move(prefix), "$argon2id$v=19$hash"};
}

}  // namespace

// Creates one key per scope in kAllScopes in the default organisation. It then checks that the
// listing holds exactly those keys and that each listed row equals the record create_api_key
// returned.
TEST_P(ApiKeyContractTest, EveryScopeReadsBackAsCreated) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  std::vector<ApiKeyRecord> created;
  for (const Scope scope : agent_auth::scope::kAllScopes) {
    SCOPED_TRACE(std::string(scope.name()));
    auto key = await(store().create_api_key(make_key(*org, std::string(scope.name()), "pfx", scope)));
    ASSERT_TRUE(key.has_value()) << key.error().diagnostic();
    // Ids are checked only for length: 36 characters, the length of the hyphenated UUID text form.
    EXPECT_EQ(key->id.size(), 36U);
    EXPECT_EQ(key->scope, scope);
    EXPECT_FALSE(key->revoked_at.has_value());
    EXPECT_FALSE(key->last_used_at.has_value());
    created.push_back(*key);
  }
  auto listed = await(store().list_api_keys(*org));
  ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
  // Sizes are compared before the per-key search, so a listing with extra rows fails here; the
  // find_if loop alone would miss them.
  ASSERT_EQ(listed->size(), created.size());
  for (const auto& key : created) {
    SCOPED_TRACE(key.name);
    const auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& k) { return k.id == key.id; });
    ASSERT_NE(found, listed->end());
    EXPECT_EQ(*found, key) << "the record as built equals the row as read";
  }
}

// Three keys share the prefix "shared" across two organisations, and one of them is then revoked.
// A fourth key differs from them only by letter case. Only the two active exact matches may come
// back.
TEST_P(ApiKeyContractTest, PrefixLookupSpansOrganisationsAndSkipsRevokedKeys) {
  auto first_org = await(store().default_org_id());
  auto second_org = await(store().create_org("second"));
  ASSERT_TRUE(first_org.has_value() && second_org.has_value());
  auto a = await(store().create_api_key(make_key(*first_org, "a", "shared")));
  auto b = await(store().create_api_key(make_key(second_org->id, "b", "shared")));
  auto c = await(store().create_api_key(make_key(second_org->id, "c", "shared")));
  auto other = await(store().create_api_key(make_key(*first_org, "other", "Shared")));
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value() && other.has_value());
  // Revoking c leaves b as the second organisation's only active key with the prefix.
  ASSERT_TRUE(await(store().revoke_api_key(c->id)).has_value());
  auto found = await(store().find_api_keys_by_prefix("shared"));
  ASSERT_TRUE(found.has_value());
  std::set<std::string> ids;
  for (const auto& key : *found) {
    ids.insert(key.id);
  }
  EXPECT_EQ(ids, (std::set<std::string>{a->id, b->id})) << "exact, case-sensitive, unrevoked, any organisation";
  auto none = await(store().find_api_keys_by_prefix("missing"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto second_keys = await(store().list_api_keys(second_org->id));
  ASSERT_TRUE(second_keys.has_value());
  ASSERT_EQ(second_keys->size(), 2U) << "the listing holds revoked keys and only the organisation's own";
  // c was created after b, so under this ordering it comes first, and it is still listed although
  // it is revoked.
  EXPECT_EQ((*second_keys)[0].id, c->id) << "newest first";
  EXPECT_TRUE((*second_keys)[0].revoked_at.has_value());
}

// Revokes a key once. It then checks that a second revocation and a revocation of an unknown id
// both fail the same way, and that the stored revocation time does not move.
TEST_P(ApiKeyContractTest, RevocationKeepsItsFirstTime) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto key = await(store().create_api_key(make_key(*org, "k", "p")));
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(await(store().revoke_api_key(key->id)).has_value());
  auto first = await(store().list_api_keys(*org));
  ASSERT_TRUE(first.has_value() && first->size() == 1U);
  ASSERT_TRUE((*first)[0].revoked_at.has_value());
  // EXPECT_GE lets the revocation time equal the creation time, since both may be stamped in the
  // same clock tick.
  EXPECT_GE(*(*first)[0].revoked_at, key->created_at);
  // An already-revoked key and a missing id are not told apart: both give NotFound with the same
  // message and the id in the details.
  expect_error(await(store().revoke_api_key(key->id)), StorageErrorCode::NotFound,
               "api key not found or already revoked", {{"id", key->id}});
  expect_error(await(store().revoke_api_key("no-such-key")), StorageErrorCode::NotFound,
               "api key not found or already revoked", {{"id", "no-such-key"}});
  auto second = await(store().list_api_keys(*org));
  ASSERT_TRUE(second.has_value() && second->size() == 1U);
  // Equality with the first listing shows that the failed second revocation wrote no new time.
  EXPECT_EQ((*second)[0].revoked_at, (*first)[0].revoked_at);
}

// The key is used and revoked before rotation, so the test can see rotation clear both
// last_used_at and revoked_at.
TEST_P(ApiKeyContractTest, RotationReplacesTheMaterialAndReactivates) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto key = await(store().create_api_key(make_key(*org, "k", "old-prefix", Scope::admin)));
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(await(store().touch_api_key_last_used(key->id)).has_value());
  ASSERT_TRUE(await(store().revoke_api_key(key->id)).has_value());
  auto rotated = await(store().rotate_api_key(key->id, "new-prefix", "new-hash"));
  ASSERT_TRUE(rotated.has_value()) << rotated.error().diagnostic();
  // expected starts from the record as first created, where revoked_at and last_used_at are empty.
  // Only the prefix and the hash are changed.
  ApiKeyRecord expected = *key;
  expected.key_prefix = "new-prefix";
  expected.hash = "new-hash";
  EXPECT_EQ(*rotated, expected) << "same id, organisation, name, scope and creation time; active and unused";
  // The new prefix must find the rotated key and the old prefix nothing, so rotation replaces the
  // stored prefix in place and adds no row.
  auto by_new = await(store().find_api_keys_by_prefix("new-prefix"));
  auto by_old = await(store().find_api_keys_by_prefix("old-prefix"));
  ASSERT_TRUE(by_new.has_value() && by_old.has_value());
  ASSERT_EQ(by_new->size(), 1U);
  EXPECT_EQ((*by_new)[0], expected);
  EXPECT_TRUE(by_old->empty());
  // Rotating an unknown id fails with NotFound, under a message different from the one revocation
  // uses.
  expect_error(await(store().rotate_api_key("no-such-key", "p", "h")), StorageErrorCode::NotFound,
               "api key to rotate not found", {{"id", "no-such-key"}});
}

// Touch must succeed for an active key, for a revoked key and for an id that does not exist.
// Afterwards both stored keys carry a use time no earlier than their creation.
TEST_P(ApiKeyContractTest, TouchStampsEveryKeyAndIgnoresUnknownIds) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto active = await(store().create_api_key(make_key(*org, "active", "p1")));
  auto revoked = await(store().create_api_key(make_key(*org, "revoked", "p2")));
  ASSERT_TRUE(active.has_value() && revoked.has_value());
  ASSERT_TRUE(await(store().revoke_api_key(revoked->id)).has_value());
  for (const auto& id : {active->id, revoked->id, std::string("no-such-key")}) {
    SCOPED_TRACE(id);
    // Success is expected for the unknown id too, so touch reports no error when it updates
    // nothing.
    EXPECT_TRUE(await(store().touch_api_key_last_used(id)).has_value());
  }
  auto listed = await(store().list_api_keys(*org));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2U);
  for (const auto& key : *listed) {
    SCOPED_TRACE(key.name);
    ASSERT_TRUE(key.last_used_at.has_value());
    EXPECT_GE(*key.last_used_at, key.created_at);
  }
}

// Starts 32 create_api_key operations on the shared store before awaiting any of them, then runs
// them together with all_at_once. Each one must succeed with a distinct id, and the listing must
// hold all 32.
TEST_P(ApiKeyContractTest, ThirtyTwoConcurrentCreationsAreAllStored) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  std::vector<StorageResult<ApiKeyRecord>> operations;
  for (int i = 0; i < 32; ++i) {
    // All 32 keys share the prefix "gate" and differ only by name, so distinct ids must come from
    // the store's own id generation.
    operations.push_back(shared_store()->create_api_key(make_key(*org, fmt::format("key-{}", i), "gate")));
  }
  auto results = run_task(all_at_once(std::move(operations)));
  ASSERT_TRUE(results.has_value());
  std::set<std::string> ids;
  for (const auto& result : *results) {
    ASSERT_TRUE(result.has_value()) << result.error().diagnostic();
    ids.insert(result->id);
  }
  // Counting distinct ids catches two creations that returned the same id, which a count of
  // results alone would not.
  EXPECT_EQ(ids.size(), 32U);
  auto listed = await(store().list_api_keys(*org));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 32U);
}

// A key for an organisation that does not exist is refused as a constraint failure. Listing that
// organisation is not an error and just yields nothing.
TEST_P(ApiKeyContractTest, KeysOfAnUnknownOrganisationAreRefused) {
  expect_constraint_failure(await(store().create_api_key(make_key("no-such-org", "k", "p"))));
  auto listed = await(store().list_api_keys("no-such-org"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_P(ApiKeyContractTest, ScopesAreWrittenWithTheUnderscoreWord) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const Scope scope : agent_auth::scope::kAllScopes) {
    SCOPED_TRACE(std::string(scope.name()));
    auto key = await(store().create_api_key(make_key(*org, "k", "p", scope)));
    ASSERT_TRUE(key.has_value());
    // The raw column must hold exactly scope.name() for every scope, so the written word is the
    // one the scope parser reads back.
    EXPECT_EQ(direct().text_of("SELECT scope AS t FROM api_keys WHERE id = $1", {key->id}), scope.name());
  }
}

// Writes rows with chosen scope texts straight into the table, then reads them through the
// listing, the prefix lookup and rotation. Known words map to their scope; any other text must
// make all three reads fail.
TEST_P(ApiKeyContractTest, StoredScopeTextsReadThroughTheScopeParser) {
  struct Case {
    std::string stored;
    std::optional<Scope> read;  // none: every read of the row fails
  };
  // "super:admin", "Read" and the empty string show that the parser accepts no colon form of
  // super_admin, no other capitalisation and no empty text.
  const std::vector<Case> cases = {
      {"event:publish", Scope::event_publish}, {"webhook:admin", Scope::webhook_admin},
      {"schedule:admin", Scope::schedule_admin}, {"super_admin", Scope::super_admin},
      {"super:admin", std::nullopt},           {"Read", std::nullopt},
      {"", std::nullopt},
  };
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case starts from an empty table, so the fixed id 'k' can be inserted again.
    direct().execute("DELETE FROM api_keys");
    direct().execute("INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at) VALUES "
                     "('k', $1, 'n', $2, 'p', 'h', '2025-03-04T05:06:07+00:00')",
                     {*org, c.stored});
    auto listed = await(store().list_api_keys(*org));
    auto found = await(store().find_api_keys_by_prefix("p"));
    // rotate_api_key is among the reads because it returns the row it updated, and so it has to
    // parse the stored scope as well.
    auto rotated = await(store().rotate_api_key("k", "p", "h2"));
    if (c.read) {
      ASSERT_TRUE(listed.has_value() && found.has_value() && rotated.has_value());
      EXPECT_EQ((*listed)[0].scope, *c.read);
      EXPECT_EQ((*found)[0].scope, *c.read);
      EXPECT_EQ(rotated->scope, *c.read);
      continue;
    }
    // All three reads must fail for an unknown text; none may fall back to a default scope.
    ASSERT_FALSE(listed.has_value() || found.has_value() || rotated.has_value());
    // Each error names the row id and the raw stored text, and it carries no source error.
    for (const auto* result : {&listed, &found}) {
      expect_error(*result, StorageErrorCode::InvariantViolation, "scope column has unknown value",
                   {{"id", "k"}, {"scope", c.stored}});
      EXPECT_FALSE(result->error().source.has_value());
    }
    expect_error(rotated, StorageErrorCode::InvariantViolation, "scope column has unknown value",
                 {{"id", "k"}, {"scope", c.stored}});
    EXPECT_FALSE(rotated.error().source.has_value());
  }
}

// Inserts a row whose last_used_at is not a timestamp. The prefix lookup must then fail, naming
// the row and the bad text, instead of skipping the row or dropping the time.
TEST_P(ApiKeyContractTest, UnreadableUseTimeFailsTheLookup) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  direct().execute("INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at, last_used_at) "
                   "VALUES ('k', $1, 'n', 'read', 'p', 'h', '2025-03-04T05:06:07+00:00', 'soon')",
                   {*org});
  expect_error(await(store().find_api_keys_by_prefix("p")), StorageErrorCode::InvariantViolation,
               "timestamp column is not RFC3339", {{"id", "k"}, {"value", "soon"}});
}

// Compares the raw revoked_at, last_used_at and created_at columns with stored_form of the times
// the store handed back, so that what is written and what is read agree on a single text form.
TEST_P(ApiKeyContractTest, RevocationAndUseAreStampedInTheStoredForm) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto key = await(store().create_api_key(make_key(*org, "k", "p", Scope::run)));
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(await(store().touch_api_key_last_used(key->id)).has_value());
  ASSERT_TRUE(await(store().revoke_api_key(key->id)).has_value());
  auto listed = await(store().list_api_keys(*org));
  ASSERT_TRUE(listed.has_value() && listed->size() == 1U);
  const auto& read = (*listed)[0];
  ASSERT_TRUE(read.revoked_at.has_value() && read.last_used_at.has_value());
  // revoked_at and last_used_at come from the listing, and created_at from the record
  // create_api_key returned.
  EXPECT_EQ(direct().text_of("SELECT revoked_at AS t FROM api_keys WHERE id = $1", {key->id}),
            stored_form(*read.revoked_at));
  EXPECT_EQ(direct().text_of("SELECT last_used_at AS t FROM api_keys WHERE id = $1", {key->id}),
            stored_form(*read.last_used_at));
  EXPECT_EQ(direct().text_of("SELECT created_at AS t FROM api_keys WHERE id = $1", {key->id}),
            stored_form(key->created_at));
}

}  // namespace agent_storage::contract
