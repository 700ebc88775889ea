// The audit log in SQLite: paging past records that share one stored time, and rows that do
// not fit the model.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/store_file_fixture.hpp"

namespace agent_storage::sqlite {
namespace {

using Details = std::map<std::string, std::string>;

// Adds nothing of its own; it uses the store-file fixture's migrated_store, execute, raw, count,
// text_of and await as they are.
class SqliteAuditLogTest : public StoreFileTest {};

TEST_F(SqliteAuditLogTest, ACursorSkipsEveryRecordOfItsExactTime) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // ?1 binds the org to every row. Two rows share 05:06:07.500, one is half a second later and one
  // half a second earlier, and none sets request_summary.
  execute("INSERT INTO audit_log (id, org_id, rpc_method, response_status, latency_ms, created_at) VALUES "
          "('1', ?1, 'first', 'ok', 1, '2025-03-04T05:06:07.500+00:00'), "
          "('2', ?1, 'twin', 'ok', 1, '2025-03-04T05:06:07.500+00:00'), "
          "('3', ?1, 'later', 'ok', 1, '2025-03-04T05:06:08+00:00'), "
          "('4', ?1, 'earlier', 'ok', 1, '2025-03-04T05:06:07+00:00')",
          {*org});
  // The cursor is the shared instant. Only rows strictly after it come back, so both .500 rows are
  // skipped and only "later" remains.
  const auto at = agent_proto::time::parse_rfc3339("2025-03-04T05:06:07.5Z").value();
  auto page = await(store->list_audit_log(*org, at, 10));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1U);
  EXPECT_EQ((*page)[0].rpc_method, "later");
  auto all = await(store->list_audit_log(*org, std::nullopt, 10));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4U);
  EXPECT_EQ((*all)[0].rpc_method, "earlier") << "a whole second sorts before a later fraction of it";
  EXPECT_EQ((*all)[3].rpc_method, "later");
  EXPECT_EQ((*all)[0].request_summary, "{}") << "the column default of a row written without a summary";
}

TEST_F(SqliteAuditLogTest, AnUnreadableTimeFailsTheListing) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  execute("INSERT INTO audit_log (id, org_id, rpc_method, response_status, latency_ms, created_at) VALUES "
          "('1', ?, 'm', 'ok', 1, '2025-13-01T00:00:00+00:00')",
          {*org});
  auto listed = await(store->list_audit_log(*org, std::nullopt, 10));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(listed.error().message, "timestamp column is not RFC3339");
  EXPECT_EQ(listed.error().details, (Details{{"id", "1"}, {"value", "2025-13-01T00:00:00+00:00"}}));
}

TEST_F(SqliteAuditLogTest, AppendedTimesAreStoredInTheWrittenForm) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // Principal and extension handle are both nullopt; the count below shows they are stored as
  // NULL.
  auto record = await(store->append_audit_log({*org, std::nullopt, std::nullopt, "m", "{}", "ok", 1}));
  ASSERT_TRUE(record.has_value());
  // The stored text matches format_rfc3339 with a fraction only when it is nonzero and a "+00:00"
  // UTC mark, the same form the planted rows use.
  EXPECT_EQ(text_of("SELECT created_at AS t FROM audit_log"),
            agent_proto::time::format_rfc3339(record->created_at, agent_proto::time::Fraction::when_nonzero,
                                              agent_proto::time::UtcMark::plus_zero));
  auto connection = raw();
  EXPECT_EQ(count(connection, "SELECT COUNT(*) AS n FROM audit_log WHERE principal_id IS NULL AND "
                              "extension_handle IS NULL"),
            1);
}

}  // namespace
}  // namespace agent_storage::sqlite
