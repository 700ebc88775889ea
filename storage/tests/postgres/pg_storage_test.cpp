// The PostgreSQL opening, pool and throw-away schema against a real server. They run only when
// QUELMO_TEST_PG_URL names a database the tests may create schemas in; otherwise they skip.

#include "postgres/pg_storage.hpp"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "agent_storage/ephemeral.hpp"
#include "contract/contract_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using contract::run_task;

std::optional<std::string> test_url() {
  const char* url = std::getenv("QUELMO_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    return std::nullopt;
  }
  return std::string(url);
}

// True when `schema` exists in the database of `url`.
bool schema_exists(const std::string& url, const std::string& schema) {
  auto connection = Connection::open(url);
  EXPECT_TRUE(connection.has_value());
  // A failing statement tells the schema is absent: creating a table in it needs it.
  auto probe = connection->execute_script("CREATE TABLE " + schema + ".probe (x INT); DROP TABLE " + schema + ".probe");
  return probe.has_value();
}

class PgStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    url_ = test_url();
    if (!url_) {
      GTEST_SKIP() << "QUELMO_TEST_PG_URL is not set";
    }
  }
  std::optional<std::string> url_;
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
};

TEST_F(PgStorageTest, ConnectsToTheTestServer) {
  auto store = run_task(PgStorage::connect(*url_, blocking_));
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->has_value()) << store->error().diagnostic();
}

TEST_F(PgStorageTest, UnreachableServerIsAConnectFailure) {
  const std::string url = "postgres://quelmo:secret@127.0.0.1:1/nowhere?connect_timeout=2";
  auto store = run_task(PgStorage::connect(url, blocking_));
  ASSERT_TRUE(store.has_value());
  ASSERT_FALSE(store->has_value());
  EXPECT_EQ(store->error().code, StorageErrorCode::ConnectFailed);
  EXPECT_EQ(store->error().message, "could not open postgres database");
  EXPECT_EQ(store->error().details,
            (std::map<std::string, std::string>{{"url", "postgres://quelmo:***@127.0.0.1:1/nowhere?connect_timeout=2"}}));
  EXPECT_TRUE(store->error().retryable);
}

TEST_F(PgStorageTest, ThrowAwaySchemaIsCreatedAndDropped) {
  auto schema = new_ephemeral_schema_name();
  ASSERT_TRUE(schema.has_value());
  auto created = Connection::open(*url_);
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->execute_script("CREATE SCHEMA IF NOT EXISTS " + *schema).has_value());
  // A store on the attached URL creates its tables in the schema.
  auto attached = Connection::open(attach_pg_search_path(*url_, *schema));
  ASSERT_TRUE(attached.has_value());
  ASSERT_TRUE(attached->execute_script("CREATE TABLE made_here (x INT)").has_value());
  EXPECT_TRUE(created->execute_script("SELECT x FROM " + *schema + ".made_here").has_value());
  EphemeralCleanup cleanup(*url_, *schema, blocking_);
  auto cleaned = run_task(std::move(cleanup).cleanup());
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_TRUE(cleaned->has_value()) << cleaned->error().diagnostic();
  EXPECT_FALSE(schema_exists(*url_, *schema));
}

TEST_F(PgStorageTest, EphemeralOpenOfAnUnreachableServerCreatesNothing) {
  auto opened = run_task(ephemeral_open("postgres://127.0.0.1:1/nowhere?connect_timeout=2", blocking_));
  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(opened->has_value());
  EXPECT_EQ(opened->error().code, StorageErrorCode::ConnectFailed);
  EXPECT_EQ(opened->error().message, "ephemeral_open: connect to base postgres url failed");
  EXPECT_TRUE(opened->error().details.empty());
  EXPECT_FALSE(opened->error().retryable);
}

}  // namespace
}  // namespace agent_storage::postgres
