// What only the in-memory audit store does: the ring keeps the most recent entries, and the
// creation times increase strictly so a cursor skips nothing.

#include "agent_runtime/audit/in_memory_audit_store.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_task.hpp"

namespace agent_runtime::audit {
namespace {

using test_support::run_task;

void record_methods(InMemoryAuditStore& store, const std::string& org_id, int count) {
  for (int i = 1; i <= count; ++i) {
    ASSERT_TRUE(test_support::run_void_task(store.record(AuditEntry{org_id, std::nullopt, std::nullopt,
                                                                    "m" + std::to_string(i), "{}", "ok", 0})));
  }
}

TEST(InMemoryAuditStoreTest, KeepsTheMostRecentEntriesUpToItsCapacity) {
  struct Case {
    std::size_t capacity;
    int recorded;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {0, 5, {"m5"}},
      {1, 2, {"m2"}},
      {3, 5, {"m3", "m4", "m5"}},
      {3, 2, {"m1", "m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " / " + std::to_string(c.recorded));
    InMemoryAuditStore store(c.capacity);
    EXPECT_EQ(store.capacity(), std::max<std::size_t>(c.capacity, 1));
    record_methods(store, "org", c.recorded);
    std::vector<std::string> kept;
    const auto listed = run_task(store.list("org", std::nullopt, 10));
    ASSERT_TRUE(listed.has_value());
    for (const auto& record : *listed) kept.push_back(record.rpc_method);
    EXPECT_EQ(kept, c.kept);
  }
}

// The ring is shared by every organisation: one organisation's entries push out another's.
TEST(InMemoryAuditStoreTest, OrganisationsShareTheRing) {
  InMemoryAuditStore store(3);
  record_methods(store, "org-a", 2);
  record_methods(store, "org-b", 2);
  EXPECT_EQ(run_task(store.list("org-a", std::nullopt, 10)).value().size(), 1U);
  EXPECT_EQ(run_task(store.list("org-b", std::nullopt, 10)).value().size(), 2U);
}

TEST(InMemoryAuditStoreTest, CreationTimesIncreaseStrictlyByWholeMicroseconds) {
  InMemoryAuditStore store(1000);
  record_methods(store, "org", 1000);
  const auto records = run_task(store.list("org", std::nullopt, 1000)).value();
  ASSERT_EQ(records.size(), 1000U);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].created_at.time_since_epoch().count() % 1000, 0);
    if (i > 0) {
      EXPECT_GT(records[i].created_at, records[i - 1].created_at) << i;
    }
  }
  // Paging by the last time seen walks every entry exactly once.
  std::size_t walked = 0;
  std::optional<agent_proto::time::Timestamp> cursor;
  for (;;) {
    const auto page = run_task(store.list("org", cursor, 7)).value();
    if (page.empty()) break;
    walked += page.size();
    cursor = page.back().created_at;
  }
  EXPECT_EQ(walked, 1000U);
}

}  // namespace
}  // namespace agent_runtime::audit
