// Organisations in SQLite: stored text forms, the creation order of times written with and
// without a fraction, and rows that do not fit the model.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/store_file_fixture.hpp"

namespace agent_storage::sqlite {
namespace {

using Details = std::map<std::string, std::string>;

// Each test builds its store with migrated_store(), so the default organisation created by
// migration is already present and shows up in listings.
class SqliteOrgsTest : public StoreFileTest {};

TEST_F(SqliteOrgsTest, ListingOrdersWholeSecondsBeforeLaterFractions) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES "
          "('late', 'late', 0, '2020-01-01T00:00:00.500+00:00'), "
          "('whole', 'whole', 0, '2020-01-01T00:00:00+00:00'), "
          "('micro', 'micro', 0, '2020-01-01T00:00:00.000250+00:00'), "
          "('nano', 'nano', 0, '2020-01-01T00:00:00.500000001+00:00')");
  auto listed = await(store->list_orgs());
  ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
  std::vector<std::string> names;
  for (const auto& org : *listed) {
    names.push_back(org.name);
  }
  // Sorted by instant: 0, 0.00025, 0.5 and 0.500000001 seconds past the minute. The nanosecond
  // digit decides between late and nano. The default organisation, created by the migration, comes
  // after all four.
  EXPECT_EQ(names, (std::vector<std::string>{"whole", "micro", "late", "nano", "default"}));
}

TEST_F(SqliteOrgsTest, CreationTimeIsStoredInUtcWithPlusZeroOffset) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto created = await(store->create_org("acme"));
  ASSERT_TRUE(created.has_value());
  // text_of reads the column text directly, without the store's parsing, so the check sees exactly
  // what was written.
  const std::string stored = text_of("SELECT created_at AS t FROM orgs WHERE id = ?", {created->id});
  // The expected text comes from the same formatter with a fraction only when it is non-zero and
  // +00:00 in place of Z. A creation time with no fraction is therefore stored as whole seconds.
  EXPECT_EQ(stored, agent_proto::time::format_rfc3339(created->created_at, agent_proto::time::Fraction::when_nonzero,
                                                      agent_proto::time::UtcMark::plus_zero));
  EXPECT_TRUE(stored.ends_with("+00:00"));
}

TEST_F(SqliteOrgsTest, AnotherOffsetReadsAsTheSameInstant) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  // The row is written with a +02:00 offset, which the store itself never writes.
  execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES ('o', 'o', 0, '2025-03-04T07:06:07+02:00')");
  // rename_org returns the updated row, so its created_at is what the store read back from that
  // text.
  auto renamed = await(store->rename_org("o", "p"));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().diagnostic();
  // 07:06:07 at +02:00 is 05:06:07 UTC, so the parsed instant must equal this one whatever offset
  // it was written with.
  EXPECT_EQ(renamed->created_at, agent_proto::time::parse_rfc3339("2025-03-04T05:06:07Z").value());
}

TEST_F(SqliteOrgsTest, RowsThatDoNotFitTheModelFailTheirReads) {
  struct Case {
    std::string name;
    std::string created_at;
    StorageErrorCode code;
    std::string message;
    Details details;
  };
  // DateOnly is text without a time, which the store reports as an invariant violation naming the
  // row id and the value. BytesForTime is a blob where text is expected, which fails in the driver
  // as a query failure with no details.
  const std::vector<Case> cases = {
      {"DateOnly", "'2025-03-04'", StorageErrorCode::InvariantViolation, "timestamp column is not RFC3339",
       {{"id", "bad"}, {"value", "2025-03-04"}}},
      {"BytesForTime", "x'32303235'", StorageErrorCode::QueryFailed, "sqlite query failed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own file, so the bad row from one case never appears in the other case's
    // reads.
    const std::string name = c.name + ".db";
    auto store = migrated_store(name);
    ASSERT_TRUE(store);
    auto connection = raw(name);
    // The value is spliced into the SQL as a literal, so x'...' arrives as a real blob and not as
    // text.
    ASSERT_TRUE(connection
                    .execute("INSERT INTO orgs (id, name, is_default, created_at) VALUES ('bad', 'bad', 0, " +
                                 c.created_at + ")",
                             {})
                    .has_value());
    auto listed = await(store->list_orgs());
    auto renamed = await(store->rename_org("bad", "worse"));
    ASSERT_FALSE(listed.has_value());
    ASSERT_FALSE(renamed.has_value());
    // The listing and the rename's read-back must fail in the same way.
    for (const auto* error : {&listed.error(), &renamed.error()}) {
      EXPECT_EQ(error->code, c.code);
      EXPECT_EQ(error->message, c.message);
      EXPECT_EQ(error->details, c.details);
    }
  }
}

TEST_F(SqliteOrgsTest, AMissingDefaultIsAnInvariantViolation) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  // Every row loses its default flag, including the one that migration seeded.
  execute("UPDATE orgs SET is_default = 0");
  auto id = await(store->default_org_id());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().code, StorageErrorCode::InvariantViolation);
  // No other row is picked in its place, and the error is final: it has no details and is not
  // retryable.
  EXPECT_EQ(id.error().message, "default org row missing after migrate()");
  EXPECT_TRUE(id.error().details.empty());
  EXPECT_FALSE(id.error().retryable);
}

TEST_F(SqliteOrgsTest, NameConflictsAreToldApartByTheDriversCode) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  // A trigger that refuses every insert with a message naming the unique index is not a name
  // conflict: only the database's unique-constraint code is.
  execute("CREATE TRIGGER refuse_orgs BEFORE INSERT ON orgs BEGIN "
          "SELECT RAISE(ABORT, 'UNIQUE constraint failed: orgs.name (idx_orgs_name)'); END");
  auto created = await(store->create_org("acme"));
  ASSERT_FALSE(created.has_value());
  // The abort comes from a trigger, so the driver's code is not a unique-constraint code. The
  // store reports a retryable query failure even though the text names the index.
  EXPECT_EQ(created.error().code, StorageErrorCode::QueryFailed);
  EXPECT_TRUE(created.error().retryable);
}

}  // namespace
}  // namespace agent_storage::sqlite
