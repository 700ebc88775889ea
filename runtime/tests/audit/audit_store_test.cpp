// What every form of the audit store does: entries kept with every field, listed per organisation
// oldest first after a cursor and up to a limit, and pruned before a cut-off across every
// organisation.

#include "agent_runtime/audit/audit_store.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "agent_runtime/audit/db_audit_store.hpp"
#include "agent_runtime/audit/in_memory_audit_store.hpp"
#include "support/instants.hpp"
#include "support/log_capture.hpp"
#include "support/org_store_fixture.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"

namespace agent_runtime::audit {
namespace {

using agent_proto::time::Timestamp;
using test_support::run_task;

// One fixture runs against every store form. store_, database_, org_a_, org_b_ and logs_ come from
// OrgStoreFormTest. record_in_order's guard shows database_ is empty in the in-memory form.
class AuditStoreTest : public test_support::OrgStoreFormTest<AuditStore, DbAuditStore> {
 protected:
  // No test here records more than four entries, so a capacity of 100 never pushes an entry out of
  // the ring.
  std::shared_ptr<AuditStore> in_memory_store() override { return std::make_shared<InMemoryAuditStore>(100); }

  static AuditEntry entry(std::string org_id, std::string method) {
    return AuditEntry{std::move(org_id), "key-1", "handle-1", std::move(method), R"({"a":1})", "ok", 12};
  }

  // A fatal assertion in a helper returns only from the helper, and the test itself goes on after
  // it.
  void record(AuditEntry entry) { ASSERT_TRUE(test_support::run_void_task(store_->record(std::move(entry)))); }

  std::vector<AuditLogRecord> list(const std::string& org_id, std::optional<Timestamp> after = std::nullopt,
                                   std::int64_t limit = 100) {
    // A failed list shows up as an empty vector, so a failure looks like missing entries in the
    // expectations.
    return run_task(store_->list(org_id, after, limit)).value_or(std::vector<AuditLogRecord>{});
  }

  static std::vector<std::string> methods_of(const std::vector<AuditLogRecord>& records) {
    std::vector<std::string> methods;
    for (const auto& record : records) methods.push_back(record.rpc_method);
    return methods;
  }

  // Records `methods` under `org_id` in order; in the database each gets a creation time one
  // second after the one before (from 2030-01-01T00:00:00Z on), so the order never rests on the
  // clock's resolution.
  void record_in_order(const std::string& org_id, const std::vector<std::string>& methods) {
    for (const auto& method : methods) {
      record(entry(org_id, method));
      if (!database_) continue;
      // The UPDATE picks its row by rpc_method, so each method name must be unique across the
      // test. recorded_ is zero-padded into two digits: 3 becomes "00:00:03".
      database_->execute_directly("UPDATE audit_log SET created_at = '2030-01-01T00:00:" +
                                  std::string(recorded_ < 10 ? "0" : "") + std::to_string(recorded_) +
                                  "+00:00' WHERE rpc_method = '" + method + "'");
      ++recorded_;
    }
  }

  // The seconds offset for the next entry. It keeps counting across calls, so times rise across
  // organisations too.
  int recorded_ = 0;
};

// `before` is floored to whole microseconds because the stored creation time may lose finer
// digits. Otherwise an entry created in the same microsecond could compare as earlier.
TEST_P(AuditStoreTest, KeepsEveryFieldOfAnEntry) {
  const Timestamp before = agent_proto::time::now();
  record(AuditEntry{org_a_, "local-dev", "5f0c-handle", "tool.call", R"({"api_key":"<redacted>"})",
                    "AuthorizationDenied", 1234});
  record(AuditEntry{org_a_, std::nullopt, std::nullopt, "Unknown.method", "null", "ok", 0});
  const Timestamp after = agent_proto::time::now();
  const auto records = list(org_a_);
  ASSERT_EQ(records.size(), 2U);
  const AuditLogRecord& first = records[0];
  EXPECT_EQ(first.org_id, org_a_);
  EXPECT_EQ(first.principal_id, "local-dev");
  EXPECT_EQ(first.extension_handle, "5f0c-handle");
  EXPECT_EQ(first.rpc_method, "tool.call");
  EXPECT_EQ(first.request_summary, R"({"api_key":"<redacted>"})");
  EXPECT_EQ(first.response_status, "AuthorizationDenied");
  EXPECT_EQ(first.latency_ms, 1234);
  // The test checks only that the generated id is 36 characters long and distinct per entry.
  EXPECT_EQ(first.id.size(), 36U);
  EXPECT_GE(first.created_at, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(first.created_at, after);
  // Absent optional fields must come back absent, not as empty strings.
  EXPECT_EQ(records[1].principal_id, std::nullopt);
  EXPECT_EQ(records[1].extension_handle, std::nullopt);
  EXPECT_NE(records[1].id, first.id);
  // None of these operations may log an error.
  EXPECT_EQ(test_support::error_lines(logs_.lines()), std::vector<std::string>{});
}

// Recording org_b_'s entry between org_a_'s checks two things. A listing filters by organisation,
// and it still keeps the overall creation order.
TEST_P(AuditStoreTest, ListsOneOrganisationOldestFirstAfterTheCursorUpToTheLimit) {
  record_in_order(org_a_, {"a1", "a2"});
  record_in_order(org_b_, {"b1"});
  record_in_order(org_a_, {"a3", "a4"});
  const auto all = list(org_a_);
  ASSERT_EQ(methods_of(all), (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  struct Case {
    std::string name;
    std::optional<Timestamp> after;
    std::int64_t limit;
    std::vector<std::string> methods;
  };
  // The cursor is exclusive: after a2's time gives a3 and a4, while one nanosecond earlier also
  // gives a2. A limit of 0 or below gives nothing. CursorAndLimit starts after a1 and stops after
  // two entries.
  const std::vector<Case> cases = {
      {"NoCursor", std::nullopt, 10, {"a1", "a2", "a3", "a4"}},
      {"Limit", std::nullopt, 3, {"a1", "a2", "a3"}},
      {"LimitZero", std::nullopt, 0, {}},
      {"NegativeLimit", std::nullopt, -1, {}},
      {"CursorEqualToAnEntryExcludesIt", all[1].created_at, 10, {"a3", "a4"}},
      {"CursorJustBeforeAnEntryIncludesIt", all[1].created_at - std::chrono::nanoseconds(1), 10, {"a2", "a3", "a4"}},
      {"CursorAndLimit", all[0].created_at, 2, {"a2", "a3"}},
      {"CursorAfterTheLast", all[3].created_at, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(methods_of(list(org_a_, c.after, c.limit)), c.methods);
  }
  EXPECT_EQ(methods_of(list(org_b_)), std::vector<std::string>{"b1"});
  // An unknown organisation lists as empty.
  EXPECT_EQ(methods_of(list("org-unknown")), std::vector<std::string>{});
}

// Pruning counts removals across both organisations. The cut-off is exclusive, since a2 sits
// exactly on it and stays.
TEST_P(AuditStoreTest, PrunesEntriesOfEveryOrganisationBeforeTheCutOff) {
  record_in_order(org_a_, {"a1"});
  record_in_order(org_b_, {"b1"});
  record_in_order(org_a_, {"a2"});
  record_in_order(org_b_, {"b2"});
  const auto a = list(org_a_);
  ASSERT_EQ(a.size(), 2U);
  // The cut-off is the time of a2: a1 and b1 go, a2 (created at the cut-off) and b2 stay.
  EXPECT_EQ(run_task(store_->prune_before(a[1].created_at)), 2U);
  EXPECT_EQ(methods_of(list(org_a_)), std::vector<std::string>{"a2"});
  EXPECT_EQ(methods_of(list(org_b_)), std::vector<std::string>{"b2"});
  // Repeating the same cut-off removes nothing more.
  EXPECT_EQ(run_task(store_->prune_before(a[1].created_at)), 0U);
  // A far-future cut-off removes the two entries still left.
  EXPECT_EQ(run_task(store_->prune_before(test_support::at("2262-01-01T00:00:00Z"))), 2U);
  EXPECT_EQ(list(org_a_).size() + list(org_b_).size(), 0U);
}

// Every test runs once per form: in memory, SQLite and Postgres.
INSTANTIATE_TEST_SUITE_P(Stores, AuditStoreTest,
                         testing::Values(test_support::in_memory_form(), test_support::sqlite_form(),
                                         test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::audit
