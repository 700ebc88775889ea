// Contract: permission rules. The upsert keeps the first creation time and the lists exactly as
// given; a missing rule reads as absent; removal and listing stay within the organisation; the
// lists are stored as compact JSON arrays, and a stored list that is not an array of texts
// fails every read of its rule.

#include <string>
#include <vector>

#include "contract/suites.hpp"

namespace agent_storage::contract {
namespace {

using permissions::PermissionRuleData;
using permissions::PermissionRuleRecord;
using permissions::UpsertPermissionRuleRequest;

}  // namespace

// A second upsert for the same organisation and extension replaces all three lists but keeps the
// creation time. EXPECT_GE rather than EXPECT_EQ on the update time allows the clock not to
// advance between the two calls.
TEST_P(PermissionContractTest, UpsertKeepsTheFirstCreationTimeAndReplacesTheLists) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  // The lists are `"/b"` twice and out of order, one host, and nothing, so the equality check
  // catches a store that sorts, deduplicates or fills a list.
  const PermissionRuleData first_lists{{"/b", "/a", "/b"}, {"api.example.com"}, {}};
  auto first = await(store().upsert_permission_rule(UpsertPermissionRuleRequest{*org, "ext", first_lists}));
  ASSERT_TRUE(first.has_value()) << first.error().diagnostic();
  EXPECT_EQ(first->org_id, *org);
  EXPECT_EQ(first->extension_id, "ext");
  EXPECT_EQ(first->data, first_lists) << "order and duplicates kept, empty lists empty";
  // A rule created once carries one instant as both its creation and its update time.
  EXPECT_EQ(first->created_at, first->updated_at);

  const PermissionRuleData second_lists{{}, {"z", "a"}, {"HOME"}};
  auto second = await(store().upsert_permission_rule(UpsertPermissionRuleRequest{*org, "ext", second_lists}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, second_lists);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_GE(second->updated_at, first->updated_at);
  // The read must equal the second upsert's returned record field for field, timestamps included.
  // So what the upsert returns is what was stored.
  auto read = await(store().get_permission_rule(*org, "ext"));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, *second);
}

// Reading a missing rule succeeds with an empty optional, while removing it fails with NotFound
// and details naming the organisation and the extension.
TEST_P(PermissionContractTest, MissingRulesReadAsAbsentAndAreNotRemoved) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  auto missing = await(store().get_permission_rule(*org, "ext"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  expect_error(await(store().remove_permission_rule(*org, "ext")), StorageErrorCode::NotFound,
               "permission rule not found for delete", {{"org_id", *org}, {"extension_id", "ext"}});
  // The braces give a rule with all three lists empty, which is enough to exist and be removed.
  ASSERT_TRUE(await(store().upsert_permission_rule({*org, "ext", {}})).has_value());
  ASSERT_TRUE(await(store().remove_permission_rule(*org, "ext")).has_value());
  auto gone = await(store().get_permission_rule(*org, "ext"));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

// Three rules go into the default organisation and one into another. The listing must hold only
// the default organisation's rules, and each with its own lists.
TEST_P(PermissionContractTest, RulesBelongToTheirOrganisation) {
  auto org = await(store().default_org_id());
  auto other = await(store().create_org("other"));
  ASSERT_TRUE(org.has_value() && other.has_value());
  // "Alpha" and "alpha" are distinct rules. The expected listing puts "Alpha", "alpha", "zeta" in
  // that order, so uppercase sorts before lowercase.
  for (const char* extension : {"zeta", "Alpha", "alpha"}) {
    ASSERT_TRUE(await(store().upsert_permission_rule({*org, extension, {{extension}, {}, {}}})).has_value());
  }
  ASSERT_TRUE(await(store().upsert_permission_rule({other->id, "beta", {}})).has_value());
  auto listed = await(store().list_permission_rules(*org));
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> extensions;
  for (const auto& rule : *listed) {
    extensions.push_back(rule.extension_id);
    // Each rule's fs_paths was set to its own extension id, so a listed rule carrying another
    // rule's lists fails here.
    EXPECT_EQ(rule.data.fs_paths, std::vector<std::string>{rule.extension_id});
  }
  EXPECT_EQ(extensions, (std::vector<std::string>{"Alpha", "alpha", "zeta"}));
  // The same extension id asked for under the other organisation reads as absent and cannot be
  // removed there.
  auto foreign = await(store().get_permission_rule(other->id, "zeta"));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->has_value());
  expect_error(await(store().remove_permission_rule(other->id, "zeta")), StorageErrorCode::NotFound,
               "permission rule not found for delete", {{"org_id", other->id}, {"extension_id", "zeta"}});
  // An unknown organisation lists as empty rather than as an error.
  EXPECT_TRUE(await(store().list_permission_rules("no-such-org")).value().empty());
  // After the organisation is removed, its rule for "beta" is gone from the listing too.
  ASSERT_TRUE(await(store().remove_org(other->id)).has_value());
  EXPECT_TRUE(await(store().list_permission_rules(other->id)).value().empty()) << "removed with the organisation";
}

// An upsert naming an organisation that does not exist fails as a constraint failure, and a read
// afterwards finds no rule.
TEST_P(PermissionContractTest, AnUnknownOrganisationStoresNothing) {
  expect_constraint_failure(await(store().upsert_permission_rule({"no-such-org", "ext", {{"/tmp"}, {}, {}}})));
  auto missing = await(store().get_permission_rule("no-such-org", "ext"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// Each case puts the invalid text in one of the three lists. The upsert must fail with
// InvariantViolation and no details, and the listing must stay empty afterwards, showing that no
// row was written.
TEST_P(PermissionContractTest, AListThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  // A 0xFF byte never occurs in valid UTF-8, so the list cannot be encoded as JSON text.
  const std::string bad("bad\xff");
  struct Case {
    std::string name;
    PermissionRuleData lists;
  };
  const std::vector<Case> cases = {
      {"FsPaths", {{"/ok", bad}, {}, {}}},
      {"Network", {{}, {bad}, {}}},
      {"EnvVars", {{}, {}, {bad}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upserted = await(store().upsert_permission_rule({*org, "ext", c.lists}));
    expect_error(upserted, StorageErrorCode::InvariantViolation, "JSON encode/decode failed", {});
    auto listed = await(store().list_permission_rules(*org));
    ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
    EXPECT_TRUE(listed->empty());
  }
}

// The expected text shows the compact form: no spaces between elements, an inner quote escaped
// with a backslash, a space inside an element kept, a duplicate kept, and an empty list as `[]`.
TEST_P(PermissionContractTest, ListsAreStoredAsCompactJsonArrays) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  const PermissionRuleData lists{{"/b", "/a b", "/\"q\""}, {}, {"HOME", "HOME"}};
  ASSERT_TRUE(await(store().upsert_permission_rule(UpsertPermissionRuleRequest{*org, "ext", lists})).has_value());
  EXPECT_EQ(direct().text_of("SELECT fs_paths || ' ' || network || ' ' || env_vars AS t FROM permission_rules"),
            R"(["/b","/a b","/\"q\""] [] ["HOME","HOME"])");
  // The stored creation and update texts are equal for a rule written once.
  EXPECT_EQ(direct().text_of("SELECT created_at AS t FROM permission_rules"),
            direct().text_of("SELECT updated_at AS t FROM permission_rules"));
}

// Each case writes text straight into one column: an object, an array holding a number, null, a
// truncated array, empty text and a bare word. A "good" rule stays readable alongside, yet the
// whole listing fails, not just the bad rule.
TEST_P(PermissionContractTest, AStoredListThatIsNotAnArrayOfTextsFailsEveryRead) {
  struct Case {
    std::string column;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"network", R"({"host":"a"})"}, {"network", R"(["a",1])"}, {"network", "null"}, {"network", "["},
      {"network", ""},                {"fs_paths", "[1]"},      {"env_vars", "HOME"},
  };
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  ASSERT_TRUE(await(store().upsert_permission_rule(UpsertPermissionRuleRequest{*org, "good", {}})).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " " + c.stored);
    // The "bad" rule is upserted back to empty lists before each case, so the previous case's
    // corruption is replaced.
    ASSERT_TRUE(await(store().upsert_permission_rule(UpsertPermissionRuleRequest{*org, "bad", {}})).has_value());
    // The column name comes from the fixed case table; the stored text is bound as `$1`.
    direct().execute("UPDATE permission_rules SET " + c.column + " = $1 WHERE extension_id = 'bad'", {c.stored});
    auto got = await(store().get_permission_rule(*org, "bad"));
    auto listed = await(store().list_permission_rules(*org));
    ASSERT_FALSE(got.has_value() || listed.has_value());
    const Details details{{"extension_id", "bad"}, {"org_id", *org}};
    expect_error(got, StorageErrorCode::InvariantViolation, "JSON encode/decode failed", details);
    expect_error(listed, StorageErrorCode::InvariantViolation, "JSON encode/decode failed", details);
    // Both errors must carry a source of kind "json" besides the storage error code.
    for (const auto* error : {&got.error(), &listed.error()}) {
      ASSERT_TRUE(error->source.has_value());
      EXPECT_EQ(error->source->kind, "json");
    }
    // Writing over an unreadable list succeeds, so an upsert does not depend on decoding the lists
    // it replaces.
    auto upserted = await(store().upsert_permission_rule(UpsertPermissionRuleRequest{*org, "bad", {}}));
    ASSERT_TRUE(upserted.has_value()) << "an upsert replaces the unreadable list and reads back the new one";
    EXPECT_TRUE(upserted->data.network.empty());
  }
}

}  // namespace agent_storage::contract
