// Contract: migration and the default organisation. Every backend passes these.

#include <string>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {


}  // namespace

TEST_P(MigrationContractTest, MigratedStoreHasOneDefaultOrganisation) {
  auto first = await(store().default_org_id());
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(first->size(), 36U);
}

TEST_P(MigrationContractTest, SecondMigrateChangesNothing) {
  auto before = await(store().default_org_id());
  ASSERT_TRUE(before.has_value()) << before.error().diagnostic();
  auto migrated = await(store().migrate());
  ASSERT_TRUE(migrated.has_value()) << migrated.error().diagnostic();
  auto after = await(store().default_org_id());
  ASSERT_TRUE(after.has_value()) << after.error().diagnostic();
  EXPECT_EQ(*after, *before);
}

}  // namespace agent_storage::contract
