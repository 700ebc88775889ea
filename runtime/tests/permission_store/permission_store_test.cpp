// What every form of the permission rule store does alike: in memory, and over the database on
// SQLite and on PostgreSQL (skipped without QUELMO_TEST_PG_URL).

#include "agent_runtime/permission_store/permission_store.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/permission_store/db_permission_store.hpp"
#include "agent_runtime/permission_store/in_memory_permission_store.hpp"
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

// A fresh store of the form under test for every case, with two organisations: in the database
// the default one and one more, in memory two plain ids.
class PermissionStoreTest : public testing::TestWithParam<test_support::StoreForm> {
 protected:
  void SetUp() override {
    const auto& form = GetParam();
    if (!form.database) {
      store_ = std::make_shared<InMemoryPermissionStore>();
      org_ = "org-a";
      other_org_ = "org-b";
      return;
    }
    if (auto reason = form.database->unavailable()) GTEST_SKIP() << *reason;
    database_ = form.database->make(blocking_);
    storage_ = database_->open_storage();
    ASSERT_NE(storage_, nullptr);
    store_ = std::make_shared<DbPermissionStore>(storage_);
    org_ = run_task(storage_->default_org_id())->value();
    other_org_ = run_task(storage_->create_org("other"))->value().id;
  }

  void TearDown() override {
    store_.reset();
    storage_.reset();
    database_.reset();
  }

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

  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(4);
  std::unique_ptr<test_support::TestDatabase> database_;
  std::shared_ptr<agent_storage::Storage> storage_;
  std::shared_ptr<PermissionStore> store_;
  std::string org_;
  std::string other_org_;
  agent_proto::test_support::LogCapture logs_;
};

TEST_P(PermissionStoreTest, SecondUpsertReplacesTheListsOfTheFirst) {
  const Permissions first{{"/data/*"}, {"api.example.com"}, {"HOME"}};
  const Permissions second{{"/srv/**/x", "/tmp/*"}, {}, {"PATH", "LANG"}};
  EXPECT_EQ(upsert(org_, "ext", first), (PermissionRule{org_, "ext", {"/data/*"}, {"api.example.com"}, {"HOME"}}));
  const PermissionRule expected{org_, "ext", {"/srv/**/x", "/tmp/*"}, {}, {"PATH", "LANG"}};
  EXPECT_EQ(upsert(org_, "ext", second), expected);
  EXPECT_EQ(get(org_, "ext"), expected);
  EXPECT_EQ(list(org_), std::vector<PermissionRule>{expected});
  EXPECT_TRUE(test_support::error_lines(logs_.lines()).empty());
}

TEST_P(PermissionStoreTest, ListsOneOrganisationByExtensionIdInByteOrder) {
  EXPECT_TRUE(list(org_).empty());
  for (const std::string extension : {"b", "a", "c", "B"}) upsert(org_, extension, Permissions{{"/" + extension}, {}, {}});
  upsert(other_org_, "a", Permissions{{"/elsewhere"}, {}, {}});
  upsert(other_org_, "0", Permissions{});

  const auto rules = list(org_);
  EXPECT_EQ(extensions_of(rules), (Strings{"B", "a", "b", "c"}));
  for (const auto& rule : rules) {
    EXPECT_EQ(rule.org_id, org_);
    EXPECT_EQ(rule.fs_paths, Strings{"/" + rule.extension_id});
  }
  EXPECT_EQ(extensions_of(list(other_org_)), (Strings{"0", "a"}));
  EXPECT_TRUE(list("no-such-org").empty());
  EXPECT_EQ(get(other_org_, "b"), std::nullopt);
}

TEST_P(PermissionStoreTest, KeepsTheOrderOfEveryList) {
  const Permissions declared{{"/z", "/a", "/m", "/a"}, {"z.example.com", "*.a.example.com"}, {"ZED", "ALPHA"}};
  upsert(org_, "ext", declared);
  const PermissionRule expected{org_, "ext", declared.fs_paths, declared.network, declared.env_vars};
  EXPECT_EQ(get(org_, "ext"), expected);
  EXPECT_EQ(list(org_), std::vector<PermissionRule>{expected});
}

TEST_P(PermissionStoreTest, RemoveAnswersWhetherARuleWasThere) {
  upsert(org_, "ext", Permissions{{"/data/*"}, {}, {}});
  upsert(other_org_, "ext", Permissions{{"/other/*"}, {}, {}});
  EXPECT_FALSE(remove(org_, "missing"));
  EXPECT_TRUE(remove(org_, "ext"));
  EXPECT_FALSE(remove(org_, "ext"));
  EXPECT_EQ(get(org_, "ext"), std::nullopt);
  EXPECT_EQ(get(other_org_, "ext"), (PermissionRule{other_org_, "ext", {"/other/*"}, {}, {}}));
  // A rule that is not there is no failure.
  EXPECT_TRUE(test_support::error_lines(logs_.lines()).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, PermissionStoreTest,
                         testing::Values(test_support::in_memory_form(), test_support::sqlite_form(),
                                         test_support::postgres_form()),
                         test_support::form_name);

}  // namespace
}  // namespace agent_runtime::permission_store
