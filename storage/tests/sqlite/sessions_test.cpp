// Chat sessions in SQLite: the stored columns, and rows that do not fit the model.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/store_file_fixture.hpp"

namespace agent_storage::sqlite {
namespace {

using Details = std::map<std::string, std::string>;

// Each test builds its store with migrated_store() and files sessions under the default
// organisation.
class SqliteSessionsTest : public StoreFileTest {};

TEST_F(SqliteSessionsTest, ColumnsHoldTheRequestInTheirStoredForms) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  const auto created = agent_proto::time::parse_rfc3339("2025-03-04T05:06:07.250Z").value();
  // One fraction is 250 ms and the other is 250 µs; the stored texts below keep .250 and .000250
  // as they were written.
  const auto updated = agent_proto::time::parse_rfc3339("2025-03-04T05:06:07.000250Z").value();
  // In order: the id, the organisation, no active branch, 4 nodes, 2 checkpoints, a blob holding
  // the bytes 0, 255 and 'x', and the two times.
  sessions::UpsertSessionRequest request{"s1", *org, std::nullopt, 4, 2, {0, 255, 'x'}, created, updated};
  ASSERT_TRUE(await(store->upsert_session(request)).has_value());
  EXPECT_EQ(text_of("SELECT created_at AS t FROM sessions"), "2025-03-04T05:06:07.250+00:00");
  EXPECT_EQ(text_of("SELECT updated_at AS t FROM sessions"), "2025-03-04T05:06:07.000250+00:00");
  auto connection = raw();
  // A single query checks that the absent branch is NULL, that the data is bound as a blob, and
  // that both counts are stored as given.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM sessions WHERE active_branch IS NULL AND "
                              "typeof(blob) = 'blob' AND node_count = 4 AND checkpoint_count = 2"),
            1);
}

TEST_F(SqliteSessionsTest, UnreadableTimesFailEveryRead) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // 'earlier' is not an RFC 3339 time, while updated_at is valid, so only created_at causes the
  // failure.
  execute("INSERT INTO sessions (id, org_id, blob, created_at, updated_at) VALUES "
          "('s1', ?, x'00', 'earlier', '2025-03-04T05:06:07+00:00')",
          {*org});
  auto loaded = await(store->load_session(*org, "s1"));
  auto listed = await(store->list_sessions(*org));
  const auto now = agent_proto::time::now();
  // The upsert writes valid times over the same id, yet it still fails, because it reads the
  // stored row back.
  auto upserted = await(store->upsert_session({"s1", *org, std::nullopt, 0, 0, {}, now, now}));
  ASSERT_FALSE(loaded.has_value());
  ASSERT_FALSE(listed.has_value());
  ASSERT_FALSE(upserted.has_value());
  for (const auto* error : {&loaded.error(), &listed.error(), &upserted.error()}) {
    EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
    EXPECT_EQ(error->message, "timestamp column is not RFC3339");
    // Every error names the session id and the unreadable value.
    EXPECT_EQ(error->details, (Details{{"id", "s1"}, {"value", "earlier"}}));
  }
  auto connection = raw();
  // The row still holds its old updated_at, so the upsert's write was rolled back together with
  // its failed read.
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM sessions WHERE updated_at = '2025-03-04T05:06:07+00:00'"), 1)
      << "an upsert whose read-back fails changes nothing: its write is rolled back with it";
}

}  // namespace
}  // namespace agent_storage::sqlite
