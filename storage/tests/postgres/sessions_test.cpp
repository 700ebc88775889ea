// Sessions in PostgreSQL: the columns hold the request in their stored forms (the blob as BYTEA,
// both times as text), and unreadable times fail every read of the row.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using Details = std::map<std::string, std::string>;

// Adds nothing to PgSchemaTest; each test below runs against that fixture's throw-away schema.
class PgSessionsTest : public PgSchemaTest {};

TEST_F(PgSessionsTest, ColumnsHoldTheRequestInTheirStoredForms) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // The creation time has a quarter-second fraction, so it is stored as 07.250+00:00. The update
  // time has no fraction and is stored with none.
  const Timestamp created = agent_proto::time::parse_rfc3339("2025-03-04T05:06:07.25Z").value();
  const Timestamp updated = agent_proto::time::parse_rfc3339("2025-03-04T05:06:08Z").value();
  // The blob bytes include a zero byte and a high byte, which the hex check reads back as 007bff.
  // The null third field and the counts 7 and 2 are the values checked on the row below.
  sessions::UpsertSessionRequest request{"s1", *org, std::nullopt, 7, 2, {0x00, 0x7B, 0xFF}, created, updated};
  ASSERT_TRUE(await(store->upsert_session(request)).has_value());
  EXPECT_EQ(text_of("SELECT encode(blob, 'hex') AS t FROM sessions WHERE id = 's1'"), "007bff");
  EXPECT_EQ(text_of("SELECT created_at || ' ' || updated_at AS t FROM sessions WHERE id = 's1'"),
            "2025-03-04T05:06:07.250+00:00 2025-03-04T05:06:08+00:00");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sessions WHERE id = 's1' AND active_branch IS NULL AND "
                  "node_count = 7 AND checkpoint_count = 2"),
            1);
}

TEST_F(PgSessionsTest, UnreadableTimesFailEveryRead) {
  struct Case {
    std::string column;
    std::string stored;
  };
  // One value uses a space in place of T, and both lack an offset.
  const std::vector<Case> cases = {{"created_at", "2025-03-04 05:06:07"}, {"updated_at", "2025-03-04T05:06:07"}};
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  const auto now = agent_proto::time::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Each case starts from an empty table, so the first upsert creates a fresh row.
    execute("DELETE FROM sessions");
    ASSERT_TRUE(await(store->upsert_session({"s1", *org, "main", 1, 0, {'{', '}'}, now, now})).has_value());
    // Writes the bad text straight into the column with $1 bound, going around the store.
    execute("UPDATE sessions SET " + c.column + " = $1", {c.stored});
    auto loaded = await(store->load_session(*org, "s1"));
    auto listed = await(store->list_sessions(*org));
    // This upsert runs against the damaged row. Its failure is checked only for created_at,
    // because the upsert keeps the stored creation time and reads it back.
    auto upserted = await(store->upsert_session({"s1", *org, "main", 2, 0, {'{', '}'}, now, now}));
    ASSERT_FALSE(loaded.has_value() || listed.has_value());
    // The load and the list report the same error, with the row id and the raw stored text in the
    // details.
    for (const auto* error : {&loaded.error(), &listed.error()}) {
      EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
      EXPECT_EQ(error->message, "timestamp column is not RFC3339");
      EXPECT_EQ(error->details, (Details{{"id", "s1"}, {"value", c.stored}}));
    }
    if (c.column == "created_at") {
      ASSERT_FALSE(upserted.has_value()) << "the upsert keeps the stored creation time and reads it back";
      EXPECT_EQ(upserted.error().code, StorageErrorCode::InvariantViolation);
    }
  }
}

}  // namespace
}  // namespace agent_storage::postgres
