/*
 * open connects and returns a store without migrating it, so queries fail until migrate() is
 * called. Detection, URL-parse and connect errors reach the caller unchanged. Their details hold
 * the scheme or the URL, with any PostgreSQL password replaced by ***.
 */
#include "agent_storage/open.hpp"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "contract/contract_fixture.hpp"

namespace agent_storage {
namespace {

using contract::run_task;

TEST(OpenTest, OpensSqliteWithoutMigrating) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  auto opened = run_task(open("sqlite::memory:", blocking));
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->has_value()) << opened->error().diagnostic();
  auto org = run_task((**opened)->default_org_id());
  ASSERT_TRUE(org.has_value());
  // Before migration the orgs table does not exist, so the read fails as QueryFailed and carries
  // the driver's text as its source.
  ASSERT_FALSE(org->has_value());
  EXPECT_EQ(org->error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(org->error().source->text(), "sqlite: no such table: orgs");
  // migrate() then succeeds on the same opened store.
  auto migrated = run_task((**opened)->migrate());
  ASSERT_TRUE(migrated.has_value() && migrated->has_value());
}

TEST(OpenTest, ReturnsDetectionAndConnectErrorsUnchanged) {
  auto blocking = std::make_shared<agent_async::BlockingPool>(1);
  struct Case {
    std::string url;
    StorageErrorCode code;
    std::string message;
    std::map<std::string, std::string> details;
  };
  // A bare path has no scheme and is InvalidUrl. A SQLite path under a missing directory parses
  // but fails to open. An unknown query parameter, or an encoded NUL in the password, makes the
  // PostgreSQL URL unparseable; its detail keeps the rest of the URL but masks the password.
  const std::vector<Case> cases = {
      {"mysql://host/db", StorageErrorCode::UnsupportedBackend, "database backend not supported", {{"scheme", "mysql"}}},
      {"/tmp/x.db", StorageErrorCode::InvalidUrl, "database URL is not a valid URL", {{"url", "/tmp/x.db"}}},
      {"sqlite:/no/such/dir/x.db", StorageErrorCode::ConnectFailed, "could not open sqlite database",
       {{"url", "sqlite:/no/such/dir/x.db"}}},
      {"postgres://u:secret@h/db?bogus=1", StorageErrorCode::InvalidUrl, "postgres URL could not be parsed",
       {{"url", "postgres://u:***@h/db?bogus=1"}}},
      {"postgres://u:se%00cret@h/db", StorageErrorCode::InvalidUrl, "postgres URL could not be parsed",
       {{"url", "postgres://u:***@h/db"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto opened = run_task(open(c.url, blocking));
    ASSERT_TRUE(opened.has_value());
    ASSERT_FALSE(opened->has_value());
    EXPECT_EQ(opened->error().code, c.code);
    EXPECT_EQ(opened->error().message, c.message);
    EXPECT_EQ(opened->error().details, c.details);
    // A fragment of the password is searched for in the whole diagnostic, including details and
    // source, not only in the url detail.
    EXPECT_EQ(opened->error().diagnostic().find("cret"), std::string::npos) << "the password is never shown";
  }
}

}  // namespace
}  // namespace agent_storage
