// Permission rules in SQLite: the stored list texts, and lists that do not fit the model.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/store_file_fixture.hpp"

namespace agent_storage::sqlite {
namespace {

// Each test builds its store with migrated_store() and takes the organisation id from
// default_org_id().
class SqlitePermissionsTest : public StoreFileTest {};

TEST_F(SqlitePermissionsTest, ListsAreStoredAsCompactJsonArrays) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // The three lists are the file paths, network hosts and environment variables: two paths
  // containing a space and quotes, no hosts, and HOME given twice.
  auto rule = await(store->upsert_permission_rule({*org, "ext", {{"/a b", "/\"q\""}, {}, {"HOME", "HOME"}}}));
  ASSERT_TRUE(rule.has_value()) << rule.error().diagnostic();
  // Compact JSON: no space after the comma, the inner quote escaped as \", and the duplicate HOME
  // kept in its place.
  EXPECT_EQ(text_of("SELECT fs_paths AS t FROM permission_rules"), R"(["/a b","/\"q\""])");
  // An empty list is stored as [], not as null or as empty text.
  EXPECT_EQ(text_of("SELECT network AS t FROM permission_rules"), "[]");
  EXPECT_EQ(text_of("SELECT env_vars AS t FROM permission_rules"), R"(["HOME","HOME"])");
  // A new rule's creation and update times are written with the same text.
  EXPECT_EQ(text_of("SELECT created_at AS t FROM permission_rules"),
            text_of("SELECT updated_at AS t FROM permission_rules"));
}

TEST_F(SqlitePermissionsTest, AStoredListThatIsNotAnArrayOfTextsFailsEveryRead) {
  // An object, an array holding a number, JSON null, an unfinished array and empty text: none of
  // them is an array of texts.
  const std::vector<std::string> stored = {R"({"host":"a"})", R"(["a",1])", "null", "[", ""};
  auto store = migrated_store();
  ASSERT_TRUE(store);
  auto org = await(store->default_org_id());
  ASSERT_TRUE(org.has_value());
  // A readable rule sits beside the bad one, so the listing fails because of the bad row and not
  // because it is empty.
  ASSERT_TRUE(await(store->upsert_permission_rule({*org, "good", {}})).has_value());
  for (const auto& text : stored) {
    SCOPED_TRACE(text);
    // The delete clears the row left by the previous case, including the one its upsert rewrote.
    execute("DELETE FROM permission_rules WHERE extension_id = 'bad'");
    execute("INSERT INTO permission_rules (org_id, extension_id, network, created_at, updated_at) VALUES "
            "(?, 'bad', ?, '2025-03-04T05:06:07+00:00', '2025-03-04T05:06:07+00:00')",
            {*org, text});
    auto got = await(store->get_permission_rule(*org, "bad"));
    auto listed = await(store->list_permission_rules(*org));
    // The upsert runs after both reads and replaces the stored list without reading the old text
    // first.
    auto upserted = await(store->upsert_permission_rule({*org, "bad", {}}));
    ASSERT_FALSE(got.has_value() || listed.has_value());
    for (const auto* error : {&got.error(), &listed.error()}) {
      EXPECT_EQ(error->code, StorageErrorCode::InvariantViolation);
      EXPECT_EQ(error->message, "JSON encode/decode failed");
      // The details name the rule by organisation and extension, not by the text that could not be
      // read.
      EXPECT_EQ(error->details, (std::map<std::string, std::string>{{"extension_id", "bad"}, {"org_id", *org}}));
      ASSERT_TRUE(error->source.has_value());
      EXPECT_EQ(error->source->kind, "json");
    }
    ASSERT_TRUE(upserted.has_value()) << "an upsert replaces the unreadable list and reads back the new one";
    EXPECT_TRUE(upserted->data.network.empty());
  }
}

}  // namespace
}  // namespace agent_storage::sqlite
