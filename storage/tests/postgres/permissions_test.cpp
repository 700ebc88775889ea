// Permission rules in PostgreSQL: the lists are stored as compact JSON arrays in their given
// order, and a stored list that is not an array of texts fails every read of its rule.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

// Adds no members; it gives the permission tests their own suite name.
class PgPermissionsTest : public PgSchemaTest {};

TEST_F(PgPermissionsTest, ListsAreStoredAsCompactJsonArrays) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // The three lists "/b","/a", an empty list and "HOME" are stored in their given order, not
  // sorted, with the empty list as [].
  ASSERT_TRUE(await(store->upsert_permission_rule({*org, "ext", {{"/b", "/a"}, {}, {"HOME"}}})).has_value());
  EXPECT_EQ(text_of("SELECT fs_paths || ' ' || network || ' ' || env_vars AS t FROM permission_rules"),
            R"(["/b","/a"] [] ["HOME"])");
  // A first upsert stores equal creation and update times.
  EXPECT_EQ(text_of("SELECT created_at AS t FROM permission_rules"),
            text_of("SELECT updated_at AS t FROM permission_rules"));
}

TEST_F(PgPermissionsTest, AStoredListThatIsNotAnArrayOfTextsFailsEveryRead) {
  struct Case {
    std::string column;
    std::string stored;
  };
  // The cases are an array of a number, an object, and text that is not JSON.
  const std::vector<Case> cases = {{"fs_paths", "[1]"}, {"network", R"({"a":"b"})"}, {"env_vars", "HOME"}};
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Each case first upserts the rule with three empty lists, so only the column planted next is
    // bad.
    ASSERT_TRUE(await(store->upsert_permission_rule({*org, "ext", {{}, {}, {}}})).has_value());
    // The update has no WHERE clause; it changes every rule row, and this test has only one.
    execute("UPDATE permission_rules SET " + c.column + " = $1", {c.stored});
    auto got = await(store->get_permission_rule(*org, "ext"));
    auto listed = await(store->list_permission_rules(*org));
    ASSERT_FALSE(got.has_value() || listed.has_value());
    for (const auto* error : {&got.error(), &listed.error()}) {
      EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
      EXPECT_EQ(error->message, "JSON encode/decode failed");
      // The details name the extension and the org, not a row id.
      EXPECT_EQ(error->details, (std::map<std::string, std::string>{{"extension_id", "ext"}, {"org_id", *org}}));
    }
  }
}

}  // namespace
}  // namespace agent_storage::postgres
