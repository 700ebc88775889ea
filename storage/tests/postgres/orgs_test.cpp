// Organisations in PostgreSQL: stored text forms, times written with another offset, rows that
// do not fit the model, and name conflicts told apart by the index that refused the write.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using Details = std::map<std::string, std::string>;

// Adds no members; it gives the org tests their own suite name.
class PgOrgsTest : public PgSchemaTest {};

TEST_F(PgOrgsTest, CreationTimeIsStoredInUtcWithPlusZeroOffset) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto created = await(store->create_org("acme"));
  ASSERT_TRUE(created.has_value());
  // The stored text must be exactly the RFC 3339 form with a fraction only when it is nonzero and
  // "+00:00" instead of "Z".
  const std::string stored = text_of("SELECT created_at AS t FROM orgs WHERE id = $1", {created->id});
  EXPECT_EQ(stored, agent_proto::time::format_rfc3339(created->created_at, agent_proto::time::Fraction::when_nonzero,
                                                      agent_proto::time::UtcMark::plus_zero));
  EXPECT_TRUE(stored.ends_with("+00:00"));
  // A newly created org is stored as non-default, with the integer 0.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orgs WHERE id = $1 AND is_default = 0", {created->id}), 1);
}

TEST_F(PgOrgsTest, AnotherOffsetReadsAsTheSameInstant) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  // 07:06:07 at +02:00 is 05:06:07 UTC, the instant the read must return.
  execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES ('o', 'o', 0, '2025-03-04T07:06:07+02:00')");
  // rename_org returns the row, so the stored time goes through the store's read path.
  auto renamed = await(store->rename_org("o", "p"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().diagnostic();
  EXPECT_EQ(renamed->created_at, agent_proto::time::parse_rfc3339("2025-03-04T05:06:07Z").value());
}

TEST_F(PgOrgsTest, RowsThatDoNotFitTheModelFailTheirReads) {
  struct Case {
    std::string name;
    std::string plant;
    StorageErrorCode code;
    std::string message;
    Details details;
    std::string source;  // checked when not empty
  };
  // A time with no offset and a date alone are InvariantViolations, whose details give the row id
  // and the raw text. Widening is_default to BIGINT makes the strict INTEGER read fail; that
  // surfaces as QueryFailed, with the driver's column message as its source.
  const std::vector<Case> cases = {
      {"NoOffset",
       "INSERT INTO orgs (id, name, is_default, created_at) VALUES ('bad', 'bad', 0, '2025-03-04T05:06:07')",
       StorageErrorCode::InvariantViolation,
       "timestamp column is not RFC3339",
       {{"id", "bad"}, {"value", "2025-03-04T05:06:07"}},
       ""},
      {"DateOnly",
       "INSERT INTO orgs (id, name, is_default, created_at) VALUES ('bad', 'bad', 0, '2025-03-04')",
       StorageErrorCode::InvariantViolation,
       "timestamp column is not RFC3339",
       {{"id", "bad"}, {"value", "2025-03-04"}},
       ""},
      {"WiderFlagColumn",
       "ALTER TABLE orgs ALTER COLUMN is_default TYPE BIGINT; INSERT INTO orgs (id, name, is_default, created_at) "
       "VALUES ('bad', 'bad', 0, '2025-03-04T05:06:07+00:00')",
       StorageErrorCode::QueryFailed,
       "postgres query failed",
       {},
       "postgres: mismatched types; column is_default holds BIGINT, INTEGER was asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly created schema, because one case alters the table and all of
    // them plant the id 'bad'.
    execute("DROP SCHEMA " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
    auto store = migrated_store();
    ASSERT_TRUE(store);
    execute(c.plant);
    auto listed = await(store->list_orgs());
    // Renaming the bad row reads it back, so the rename must fail with the same error as the
    // listing.
    auto renamed = await(store->rename_org("bad", "worse"));
    ASSERT_FALSE(listed.has_value());
    ASSERT_FALSE(renamed.has_value());
    for (const auto* error : {&listed.error(), &renamed.error()}) {
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->message, c.message);
      EXPECT_EQ(error->details, c.details);
      if (!c.source.empty()) {
        ASSERT_TRUE(error->source.has_value());
        EXPECT_EQ(error->source->text(), c.source);
      }
    }
  }
}

// With every default flag cleared, default_org_id() reports an InvariantViolation with no details.
// It is not retryable.
TEST_F(PgOrgsTest, AMissingDefaultIsAnInvariantViolation) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  execute("UPDATE orgs SET is_default = 0");
  auto id = await(store->default_org_id());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(id.error().message, "default org row missing after migrate()");
  EXPECT_TRUE(id.error().details.empty());
  EXPECT_FALSE(id.error().retryable);
}

TEST_F(PgOrgsTest, NameConflictsAreToldApartByTheRefusingIndex) {
  struct Case {
    std::string name;
    std::string raise;
    StorageErrorCode code;
  };
  // Only a unique violation (SQLSTATE 23505) of the name's own index is a name conflict; the
  // English text of an error decides nothing.
  const std::vector<Case> cases = {
      {"NameIndex", "RAISE unique_violation USING CONSTRAINT = 'idx_orgs_name'", StorageErrorCode::Conflict},
      {"OtherIndex", "RAISE unique_violation USING CONSTRAINT = 'idx_orgs_other'", StorageErrorCode::QueryFailed},
      {"TextOnly",
       "RAISE EXCEPTION 'duplicate key value violates unique constraint \"idx_orgs_name\" (UNIQUE constraint failed)'",
       StorageErrorCode::QueryFailed},
  };
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto kept = await(store->create_org("kept"));
  ASSERT_TRUE(kept.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the trigger named from refusals_ before refuse() adds the next one, so only the
    // current case's raise applies.
    execute("DROP TRIGGER IF EXISTS refuse_" + std::to_string(refusals_) + " ON orgs");
    refuse("BEFORE INSERT OR UPDATE ON orgs", c.raise);
    auto created = await(store->create_org("acme"));
    // Renaming "kept" to "acme" goes through the UPDATE half of the trigger.
    auto renamed = await(store->rename_org(kept->id, "acme"));
    ASSERT_FALSE(created.has_value() || renamed.has_value());
    for (const auto* error : {&created.error(), &renamed.error()}) {
      EXPECT_EQ(error->code, c.code);
      // In these cases only a QueryFailed is retryable; a name Conflict is not.
      EXPECT_EQ(error->retryable, c.code == StorageErrorCode::QueryFailed);
      if (c.code == StorageErrorCode::Conflict) {
        EXPECT_EQ(error->message, "org name already exists");
        EXPECT_EQ(error->details, (Details{{"name", "acme"}}));
      }
    }
  }
}

}  // namespace
}  // namespace agent_storage::postgres
