// The audit log in PostgreSQL: a cursor skips every record of its exact time, appended times are
// stored in the written form, and an unreadable time fails the listing.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using Details = std::map<std::string, std::string>;

// The tests use migrated_store() for the store and execute, text_of and count for raw SQL on the
// same database.
class PgAuditLogTest : public PgSchemaTest {};

TEST_F(PgAuditLogTest, ACursorSkipsEveryRecordOfItsExactTime) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // a and b share the exact same second, and c is one millisecond later.
  for (const auto& [id, at] : std::vector<std::pair<std::string, std::string>>{
           {"a", "2025-03-04T05:06:07+00:00"},
           {"b", "2025-03-04T05:06:07+00:00"},
           {"c", "2025-03-04T05:06:07.001+00:00"}}) {
    execute("INSERT INTO audit_log (id, org_id, rpc_method, response_status, latency_ms, created_at) "
            "VALUES ($1, $2, 'm', 'ok', 1, $3)",
            {id, *org, at});
  }
  // The cursor is written with "Z" but parses to the same instant as the stored "+00:00" texts.
  // Only c comes back, so the listing returns records strictly after the cursor and skips both a
  // and b.
  const Timestamp cursor = agent_proto::time::parse_rfc3339("2025-03-04T05:06:07Z").value();
  auto page = await(store->list_audit_log(*org, cursor, 10));
  ASSERT_TRUE(page.has_value()) << page.error().diagnostic();
  ASSERT_EQ(page->size(), 1U);
  EXPECT_EQ((*page)[0].id, "c");
  // The insert above gave no request_summary, so the value read is the column default.
  EXPECT_EQ((*page)[0].request_summary, "{}") << "the column default";
  // With no cursor and a limit of 2, c is left out of the first page, so the listing starts from
  // the oldest records.
  auto first = await(store->list_audit_log(*org, std::nullopt, 2));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2U);
  EXPECT_NE((*first)[0].id, "c");
  EXPECT_NE((*first)[1].id, "c");
}

TEST_F(PgAuditLogTest, AppendedTimesAreStoredInTheWrittenForm) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  auto record = await(store->append_audit_log({*org, "p", std::nullopt, "m", R"({"a":1})", "ok", 12}));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(text_of("SELECT created_at AS t FROM audit_log WHERE id = $1", {record->id}),
            agent_proto::time::format_rfc3339(record->created_at, agent_proto::time::Fraction::when_nonzero,
                                              agent_proto::time::UtcMark::plus_zero));
  // The nullopt extension handle is stored as NULL, next to principal 'p' and latency 12 from the
  // request.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM audit_log WHERE extension_handle IS NULL AND principal_id = 'p' AND "
                  "latency_ms = 12"),
            1);
}

TEST_F(PgAuditLogTest, AnUnreadableTimeFailsTheListing) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // 'later' in created_at is not RFC3339 text.
  execute("INSERT INTO audit_log (id, org_id, rpc_method, response_status, latency_ms, created_at) "
          "VALUES ('x', $1, 'm', 'ok', 1, 'later')",
          {*org});
  auto listed = await(store->list_audit_log(*org, std::nullopt, 10));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, StorageErrorCode::InvariantViolation);
  EXPECT_EQ(listed.error().message, "timestamp column is not RFC3339");
  // The error names the row by id and carries the unreadable text as value.
  EXPECT_EQ(listed.error().details, (Details{{"id", "x"}, {"value", "later"}}));
}

}  // namespace
}  // namespace agent_storage::postgres
