// API keys in PostgreSQL: the stored scope words and times, scope texts read through the scope
// parser, and a key of an organisation that does not exist.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using agent_auth::scope::Scope;
using Details = std::map<std::string, std::string>;

// The tests use migrated_store() for the store under test, and execute, text_of and count for raw
// SQL against the same database.
class PgApiKeysTest : public PgSchemaTest {};

TEST_F(PgApiKeysTest, ScopesAreWrittenWithTheUnderscoreWord) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // Each scope in kAllScopes is created and read back as raw column text, which must equal
  // scope.name(), for example "super_admin" with an underscore.
  for (const Scope scope : agent_auth::scope::kAllScopes) {
    SCOPED_TRACE(std::string(scope.name()));
    auto key = await(store->create_api_key({*org, "k", scope, "p", "h"}));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(text_of("SELECT scope AS t FROM api_keys WHERE id = $1", {key->id}), scope.name());
  }
}

TEST_F(PgApiKeysTest, StoredScopeTextsReadThroughTheScopeParser) {
  struct Case {
    std::string stored;
    std::optional<Scope> read;  // none: every read of the row fails
  };
  // "super_admin" decodes but "super:admin" does not. "Read" fails because matching is
  // case-sensitive, and the empty string fails too.
  const std::vector<Case> cases = {
      {"event:publish", Scope::event_publish}, {"schedule:admin", Scope::schedule_admin},
      {"super_admin", Scope::super_admin},     {"super:admin", std::nullopt},
      {"Read", std::nullopt},                  {"", std::nullopt},
  };
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Clearing the table first leaves each case with the single row 'k' and prefix 'p', so every
    // read below finds exactly that row.
    execute("DELETE FROM api_keys");
    execute("INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at) VALUES "
            "('k', $1, 'n', $2, 'p', 'h', '2025-03-04T05:06:07+00:00')",
            {*org, c.stored});
    auto listed = await(store->list_api_keys(*org));
    auto found = await(store->find_api_keys_by_prefix("p"));
    // Listing, lookup by prefix and rotation each decode the scope column, and all three must
    // agree.
    auto rotated = await(store->rotate_api_key("k", "p", "h2"));
    if (c.read) {
      ASSERT_TRUE(listed.has_value() && found.has_value() && rotated.has_value());
      EXPECT_EQ((*listed)[0].scope, *c.read);
      EXPECT_EQ((*found)[0].scope, *c.read);
      EXPECT_EQ(rotated->scope, *c.read);
      continue;
    }
    // An unknown scope fails all three reads with the same InvariantViolation. The details carry
    // the row id and the raw text, with no source because the driver did not fail.
    ASSERT_FALSE(listed.has_value() || found.has_value() || rotated.has_value());
    for (const auto* error : {&listed.error(), &found.error(), &rotated.error()}) {
      EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
      EXPECT_EQ(error->message, "scope column has unknown value");
      EXPECT_EQ(error->details, (Details{{"id", "k"}, {"scope", c.stored}}));
      EXPECT_FALSE(error->source.has_value());
    }
  }
}

TEST_F(PgApiKeysTest, UnreadableUseTimeFailsTheLookup) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // created_at is readable, but 'soon' in last_used_at is not RFC3339, so the prefix lookup fails
  // and names the row id and that value.
  execute("INSERT INTO api_keys (id, org_id, name, scope, key_prefix, hash, created_at, last_used_at) VALUES "
          "('k', $1, 'n', 'read', 'p', 'h', '2025-03-04T05:06:07+00:00', 'soon')",
          {*org});
  auto found = await(store->find_api_keys_by_prefix("p"));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(found.error().message, "timestamp column is not RFC3339");
  EXPECT_EQ(found.error().details, (Details{{"id", "k"}, {"value", "soon"}}));
}

TEST_F(PgApiKeysTest, RevocationAndUseAreStampedInTheStoredForm) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  auto key = await(store->create_api_key({*org, "k", Scope::run, "p", "h"}));
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(await(store->touch_api_key_last_used(key->id)).has_value());
  ASSERT_TRUE(await(store->revoke_api_key(key->id)).has_value());
  auto listed = await(store->list_api_keys(*org));
  ASSERT_TRUE(listed.has_value() && listed->size() == 1U);
  const auto& read = (*listed)[0];
  ASSERT_TRUE(read.revoked_at.has_value() && read.last_used_at.has_value());
  // Fractional seconds appear only when nonzero, and UTC is written as "+00:00", the same form as
  // the seeded '2025-03-04T05:06:07+00:00'.
  const auto form = [](Timestamp t) {
    return agent_proto::time::format_rfc3339(t, agent_proto::time::Fraction::when_nonzero,
                                             agent_proto::time::UtcMark::plus_zero);
  };
  // The raw column text must equal the formatted value that was read, so the store writes times in
  // exactly this form.
  EXPECT_EQ(text_of("SELECT revoked_at AS t FROM api_keys WHERE id = $1", {key->id}), form(*read.revoked_at));
  EXPECT_EQ(text_of("SELECT last_used_at AS t FROM api_keys WHERE id = $1", {key->id}), form(*read.last_used_at));
  EXPECT_EQ(text_of("SELECT created_at AS t FROM api_keys WHERE id = $1", {key->id}), form(key->created_at));
}

TEST_F(PgApiKeysTest, AKeyOfAnUnknownOrganisationIsAQueryFailure) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  // "no-such-org" has no row in orgs, so PostgreSQL refuses the insert on the org_id foreign key.
  // The error has empty details, and its source holds the driver's message.
  auto created = await(store->create_api_key({"no-such-org", "k", Scope::run, "p", "h"}));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(created.error().message, "postgres query failed");
  EXPECT_TRUE(created.error().retryable);
  EXPECT_TRUE(created.error().details.empty());
  ASSERT_TRUE(created.error().source.has_value());
  EXPECT_EQ(created.error().source->text(),
            "postgres: insert or update on table \"api_keys\" violates foreign key constraint "
            "\"api_keys_org_id_fkey\"");
}

}  // namespace
}  // namespace agent_storage::postgres
