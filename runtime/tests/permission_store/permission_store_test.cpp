// What every form of the permission rule store does alike: in memory, and over the database on
// SQLite and on PostgreSQL (skipped without QUELMO_TEST_PG_URL), each case on a fresh store.

#include "agent_runtime/permission_store/permission_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/permission_store/db_permission_store.hpp"
#include "agent_runtime/permission_store/in_memory_permission_store.hpp"
#include "support/org_store_fixture.hpp"
#include "support/run_task.hpp"
#include "support/store_form.hpp"

namespace agent_runtime::permission_store {
namespace {

using agent_proto::Permissions;
using test_support::run_task;

using Strings = std::vector<std::string>;

// The extension ids of `rules`, in order.
Strings extensions_of(const std::vector<PermissionRule>& rules) {
  Strings ids;
  for (const auto& rule : rules) ids.push_back(rule.extension_id);
  return ids;
}

// The in-memory form gets its store from in_memory_store. The helpers below run each call to
// completion and unwrap it with value(), so a test reads plain answers.
class PermissionStoreTest : public test_support::OrgStoreFormTest<PermissionStore, DbPermissionStore> {
 protected:
  std::shared_ptr<PermissionStore> in_memory_store() override { return std::make_shared<InMemoryPermissionStore>(); }

  PermissionRule upsert(const std::string& org, const std::string& extension, Permissions permissions) {
    return run_task(store_->upsert(org, extension, std::move(permissions))).value();
  }
  std::optional<PermissionRule> get(const std::string& org, const std::string& extension) {
    return run_task(store_->get(org, extension)).value();
  }
  std::vector<PermissionRule> list(const std::string& org) { return run_task(store_->list(org)).value(); }
  bool remove(const std::string& org, const std::string& extension) {
    return run_task(store_->remove(org, extension)).value();
  }
};

TEST_P(PermissionStoreTest, SecondUpsertReplacesTheListsOfTheFirst) {
  const Permissions first{{"/data/*"}, {"api.example.com"}, {"HOME"}};
  const Permissions second{{"/srv/**/x", "/tmp/*"}, {}, {"PATH", "LANG"}};
  EXPECT_EQ(upsert(org_a_, "ext", first), (PermissionRule{org_a_, "ext", {"/data/*"}, {"api.example.com"}, {"HOME"}}));
  const PermissionRule expected{org_a_, "ext", {"/srv/**/x", "/tmp/*"}, {}, {"PATH", "LANG"}};
  EXPECT_EQ(upsert(org_a_, "ext", second), expected);
  // get and list then see only the replacement, as a single rule.
  EXPECT_EQ(get(org_a_, "ext"), expected);
  EXPECT_EQ(list(org_a_), std::vector<PermissionRule>{expected});
  // A replacing upsert is no failure, so no error-level lines are logged.
  EXPECT_TRUE(test_support::error_lines(logs_.lines()).empty());
}

TEST_P(PermissionStoreTest, ListsOneOrganisationByExtensionIdInByteOrder) {
  EXPECT_TRUE(list(org_a_).empty());
  // The rules are stored out of order on purpose. Each rule's only path is "/" plus its id, which
  // lets the loop below tie every listed rule to its own lists.
  for (const std::string extension : {"b", "a", "c", "B"})
    upsert(org_a_, extension, Permissions{{"/" + extension}, {}, {}});
  // Org b reuses id "a" and stores a rule whose lists are all empty; neither rule may appear in
  // org a's list.
  upsert(org_b_, "a", Permissions{{"/elsewhere"}, {}, {}});
  upsert(org_b_, "0", Permissions{});

  const auto rules = list(org_a_);
  // Byte order puts upper case first: "B" (0x42) sorts before "a" (0x61).
  EXPECT_EQ(extensions_of(rules), (Strings{"B", "a", "b", "c"}));
  for (const auto& rule : rules) {
    EXPECT_EQ(rule.org_id, org_a_);
    EXPECT_EQ(rule.fs_paths, Strings{"/" + rule.extension_id});
  }
  EXPECT_EQ(extensions_of(list(org_b_)), (Strings{"0", "a"}));
  // An unknown organisation gives an empty list.
  EXPECT_TRUE(list("no-such-org").empty());
  // "b" exists only in org a, so looking it up under org b finds nothing.
  EXPECT_EQ(get(org_b_, "b"), std::nullopt);
}

TEST_P(PermissionStoreTest, KeepsTheOrderOfEveryList) {
  // The path list holds a duplicate "/a", and no list is in sorted order. The stored rule must
  // keep both the duplicate and the order.
  const Permissions declared{{"/z", "/a", "/m", "/a"}, {"z.example.com", "*.a.example.com"}, {"ZED", "ALPHA"}};
  upsert(org_a_, "ext", declared);
  const PermissionRule expected{org_a_, "ext", declared.fs_paths, declared.network, declared.env_vars};
  EXPECT_EQ(get(org_a_, "ext"), expected);
  EXPECT_EQ(list(org_a_), std::vector<PermissionRule>{expected});
}

TEST_P(PermissionStoreTest, RemoveAnswersWhetherARuleWasThere) {
  upsert(org_a_, "ext", Permissions{{"/data/*"}, {}, {}});
  upsert(org_b_, "ext", Permissions{{"/other/*"}, {}, {}});
  // Removing an id never stored answers false. The first removal of "ext" answers true, and a
  // second answers false.
  EXPECT_FALSE(remove(org_a_, "missing"));
  EXPECT_TRUE(remove(org_a_, "ext"));
  EXPECT_FALSE(remove(org_a_, "ext"));
  EXPECT_EQ(get(org_a_, "ext"), std::nullopt);
  // Removal is per organisation: org b's rule under the same id is untouched.
  EXPECT_EQ(get(org_b_, "ext"), (PermissionRule{org_b_, "ext", {"/other/*"}, {}, {}}));
  // A rule that is not there is no failure.
  EXPECT_TRUE(test_support::error_lines(logs_.lines()).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, PermissionStoreTest,
                         testing::Values(test_support::in_memory_form(), test_support::sqlite_form(),
                                         test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::permission_store
