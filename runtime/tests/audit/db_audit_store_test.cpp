// What only the database form of the audit store does: a database that fails drops the entry,
// lists nothing and prunes nothing, each with one error line naming its fields and no value of
// the request.

#include "agent_runtime/audit/db_audit_store.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_runtime/audit/request_entry.hpp"
#include "support/instants.hpp"
#include "support/log_capture.hpp"
#include "support/org_store_fixture.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"

namespace agent_runtime::audit {
namespace {

using test_support::run_task;

using DbAuditStoreTest = test_support::OrgStoreFormTest<DbAuditStore, DbAuditStore>;

// The dropped table makes every database operation fail. The failure reaches no caller: record
// completes, list gives an empty vector and prune removes 0. Each of the three calls logs exactly
// one error line.
TEST_P(DbAuditStoreTest, LogsEachFailureWithItsFieldsAndNoValueOfTheRequest) {
  const RequestAuditSettings settings{false, org_a_, 4096};
  // The api_key and prompt values are what no error line may contain, not even as their redaction
  // marker.
  const AnsweredRequest request{"handle-9", "llm.complete",
                                agent_proto::Json::parse(R"({"api_key":"sk-live-123","prompt":"hello there"})"),
                                std::nullopt, 5};
  // The entry is built while the table still exists, so only the store operations meet the
  // failure.
  const auto entry = request_audit_entry(settings, AuditCaller{"key-1", org_a_}, request);
  ASSERT_TRUE(entry.has_value());
  database_->execute_directly("DROP TABLE audit_log");

  // record completes without error even though the write failed.
  EXPECT_TRUE(test_support::run_void_task(store_->record(*entry)));
  EXPECT_EQ(run_task(store_->list(org_a_, std::nullopt, 10)), std::vector<AuditLogRecord>{});
  EXPECT_EQ(run_task(store_->prune_before(test_support::at("2030-01-01T00:00:00Z"))), 0U);

  // The database's own failure text is what each line must end with.
  const std::string error = database_->query_failed_text();
  const auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 3U);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, agent_log::Level::error);
    EXPECT_EQ(line.target, "agent_runtime::audit");
    EXPECT_EQ(line.text.find("sk-live"), std::string::npos);
    EXPECT_EQ(line.text.find("hello"), std::string::npos);
    EXPECT_EQ(line.text.find("redacted"), std::string::npos);
  }
  // A field an operation has no value for is written as "-". The list line has an organisation but
  // no method, and the prune line has neither.
  EXPECT_EQ(lines[0].text, "audit-log storage operation failed operation=append org_id=" + org_a_ +
                               " rpc_method=llm.complete error=" + error);
  EXPECT_EQ(lines[1].text,
            "audit-log storage operation failed operation=list org_id=" + org_a_ + " rpc_method=- error=" + error);
  EXPECT_EQ(lines[2].text, "audit-log storage operation failed operation=prune org_id=- rpc_method=- error=" + error);
}

// Only the database forms can fail this way, so the in-memory form is left out.
INSTANTIATE_TEST_SUITE_P(Databases, DbAuditStoreTest,
                         testing::Values(test_support::sqlite_form(), test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::audit
