/*
 * Tests the ephemeral-store helpers. An SQLite URL gives a migrated in-memory store that leaves
 * the named file alone and whose cleanup has no schema. URL detection errors pass through
 * unchanged, and a default-constructed cleanup succeeds. The search_path option is appended to
 * PostgreSQL URLs, and generated schema names have a fixed form. Each async call goes through
 * run_task, which wraps the result in an outer optional that is checked before the inner expected.
 */
#include "agent_storage/ephemeral.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/contract_fixture.hpp"

namespace agent_storage {
namespace {

using contract::run_task;

TEST(EphemeralTest, SqliteUrlYieldsAMigratedInMemoryStoreAndLeavesTheFileAlone) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  const std::string path = "/tmp/quelmo-ephemeral-never-created.db";
  // The file is removed first, so the later exists check shows that ephemeral_open did not create
  // it, rather than that none was left from an earlier run.
  std::filesystem::remove(path);
  auto opened = run_task(ephemeral_open("sqlite:" + path, blocking));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->has_value()) << opened->error().diagnostic();
  EXPECT_FALSE(std::filesystem::exists(path));
  // An in-memory SQLite store has no schema to drop, so the cleanup carries none.
  EXPECT_FALSE((*opened)->cleanup.schema().has_value());
  // This read works only because the store is already migrated; open_test shows the same read
  // failing on a store that has not been migrated.
  auto org = run_task((*opened)->store->default_org_id());
  ASSERT_TRUE(org.has_value() && org->has_value());
  // cleanup() is called on an rvalue, so the cleanup object is moved from and used once.
  auto cleaned = run_task(std::move((*opened)->cleanup).cleanup());
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_TRUE(cleaned->has_value());
}

TEST(EphemeralTest, DetectionErrorsPassThroughUnchanged) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  auto opened = run_task(ephemeral_open("mysql://host/db", blocking));
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().code, StorageErrorCode::UnsupportedBackend);
  EXPECT_EQ(opened->error().message, "database backend not supported");
}

TEST(EphemeralTest, EmptyCleanupSucceedsWithoutConnecting) {
  auto cleaned = run_task(EphemeralCleanup().cleanup());
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_TRUE(cleaned->has_value());
}

TEST(EphemeralTest, AttachesTheSearchPathOption) {
  struct Case {
    std::string_view url;
    std::string_view attached;
  };
  const std::vector<Case> cases = {
      {"postgres://h/db", "postgres://h/db?options=-c%20search_path%3Dtmp_ab%2Cpublic"},
      {"postgres://h/db?sslmode=disable", "postgres://h/db?sslmode=disable&options=-c%20search_path%3Dtmp_ab%2Cpublic"},
      {"postgres://h/d?a=1&b=2", "postgres://h/d?a=1&b=2&options=-c%20search_path%3Dtmp_ab%2Cpublic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(attach_pg_search_path(c.url, "tmp_ab"), c.attached);
  }
}

TEST(EphemeralTest, SchemaNamesAreTmpAnd32HexDigitsAndNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto name = new_ephemeral_schema_name();
    ASSERT_TRUE(name.has_value());
    // 4 characters of "tmp_" plus 32 hex digits give 36, so no UUID hyphens remain.
    ASSERT_EQ(name->size(), 36U);
    EXPECT_EQ(name->substr(0, 4), "tmp_");
    for (char c : name->substr(4)) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *name;
    }
    // Offset 4 + 12 is the 13th hex digit, which holds the UUID version nibble.
    EXPECT_EQ((*name)[4 + 12], '4') << "version-4 UUID";
    seen.insert(*name);
  }
  // All 16 draws must differ.
  EXPECT_EQ(seen.size(), 16U);
}

}  // namespace
}  // namespace agent_storage
