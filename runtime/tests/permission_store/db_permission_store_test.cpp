// What only the database form of the permission rule store does: a database that fails answers
// neutrally (the upserted rule as if stored, none, an empty list, false), each with one
// error-level line naming its fields.

#include "agent_runtime/permission_store/db_permission_store.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "support/log_capture.hpp"
#include "support/org_store_fixture.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"

namespace agent_runtime::permission_store {
namespace {

using test_support::run_task;

using DbPermissionStoreTest = test_support::OrgStoreFormTest<DbPermissionStore, DbPermissionStore>;

// Only a database can fail this way, so each of the four calls below must still come back as an
// ordinary answer rather than an error.
TEST_P(DbPermissionStoreTest, FailingDatabaseAnswersNeutrallyAndLogsEachFailure) {
  // One rule is stored while the table exists, so "kept" is known to be present and its answers
  // below show the failure, not absence. This upsert logs nothing.
  ASSERT_TRUE(run_task(store_->upsert(org_a_, "kept", agent_proto::Permissions{{"/data/*"}, {}, {}})).has_value());
  // Dropping the table makes every later query fail, whichever operation issues it.
  database_->execute_directly("DROP TABLE permission_rules");

  const agent_proto::Permissions declared{{"/srv/*", "/tmp/*"}, {"api.example.com"}, {"HOME"}};
  // The failed upsert answers with the rule built from its own arguments, with the lists in the
  // order given.
  EXPECT_EQ(run_task(store_->upsert(org_a_, "ext", declared)),
            (PermissionRule{org_a_, "ext", {"/srv/*", "/tmp/*"}, {"api.example.com"}, {"HOME"}}));
  EXPECT_EQ(run_task(store_->get(org_a_, "kept")).value(), std::nullopt);
  EXPECT_EQ(run_task(store_->list(org_a_)), std::vector<PermissionRule>{});
  // False even though "kept" was stored before the drop.
  EXPECT_EQ(run_task(store_->remove(org_a_, "kept")), false);

  // Each log line embeds the database's own failure text after error=, then org_id and, where the
  // call has one, extension_id.
  const std::string error = database_->query_failed_text();
  const auto lines = logs_.lines();
  // Four lines: one per failed call, in call order.
  ASSERT_EQ(lines.size(), 4U);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, agent_log::Level::error);
    EXPECT_EQ(line.target, "agent_runtime::permission_store");
  }
  EXPECT_EQ(lines[0].text, "permission rule upsert failed error=" + error + " org_id=" + org_a_ + " extension_id=ext");
  EXPECT_EQ(lines[1].text, "permission rule get failed error=" + error + " org_id=" + org_a_ + " extension_id=kept");
  EXPECT_EQ(lines[2].text, "permission rule list failed error=" + error + " org_id=" + org_a_);
  EXPECT_EQ(lines[3].text, "permission rule remove failed error=" + error + " org_id=" + org_a_ + " extension_id=kept");
}

// Instantiated on the two database forms only.
INSTANTIATE_TEST_SUITE_P(Databases, DbPermissionStoreTest,
                         testing::Values(test_support::sqlite_form(), test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::permission_store
