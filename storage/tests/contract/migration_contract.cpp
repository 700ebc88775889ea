// Contract: migration and the default organisation. Every backend passes these.

#include <string>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {


}  // namespace

// A migrated store must already report a default organisation. Only the id's length is checked.
TEST_P(MigrationContractTest, MigratedStoreHasOneDefaultOrganisation) {
  auto first = await(store().default_org_id());
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(first->size(), 36U);
}

// With the flag cleared, migrate tries to seed a new default named "default", but the old row
// still holds that name. The constraint refuses it and nothing is added. Once the old row is
// renamed, the seed succeeds and the table holds two rows.
TEST_P(MigrationContractTest, AnotherOrganisationNamedDefaultMakesSeedingFail) {
  direct().execute("UPDATE orgs SET is_default = 0");
  auto refused = await(store().migrate());
  expect_constraint_failure(refused);
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM orgs"), 1) << "the refused insert added nothing";
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM orgs WHERE is_default = 1"), 0);
  direct().execute("UPDATE orgs SET name = 'former'");
  auto seeded = await(store().migrate());
  ASSERT_TRUE(seeded.has_value()) << seeded.error().diagnostic();
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM orgs WHERE is_default = 1 AND name = 'default'"), 1);
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM orgs"), 2);
}

// A second migrate must keep the default organisation's id.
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
