#pragma once

// The fixture of the PostgreSQL backend's own tests: a schema of its own for each test in the
// test server's database (dropped with everything in it afterwards), stores opened with that
// schema first on their search path, and a second, direct connection to the same schema,
// through which a test reads what the store wrote or plants rows and objects that the store's
// own operations would never write. Skips when no test server is set.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_storage/ephemeral.hpp"
#include "contract/contract_fixture.hpp"
#include "postgres/pg_storage.hpp"
#include "postgres/pg_test_server.hpp"

namespace agent_storage::postgres {

class PgSchemaTest : public testing::Test {
 protected:
  void SetUp() override {
    auto url = test_server_url();
    if (!url) {
      GTEST_SKIP() << kNoTestServer;
    }
    base_url_ = *url;
    auto schema = new_ephemeral_schema_name();
    ASSERT_TRUE(schema.has_value());
    schema_ = *schema;
    auto base = Connection::open(base_url_);
    ASSERT_TRUE(base.has_value()) << base.error().message;
    auto created = base->execute_script("CREATE SCHEMA " + schema_);
    ASSERT_TRUE(created.has_value()) << created.error().message;
  }

  void TearDown() override {
    if (schema_.empty()) {
      return;
    }
    auto base = Connection::open(base_url_);
    ASSERT_TRUE(base.has_value());
    auto dropped = base->execute_script("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    EXPECT_TRUE(dropped.has_value()) << dropped.error().message;
  }

  // The URL of a store whose tables live in the test's schema.
  [[nodiscard]] std::string store_url() const { return attach_pg_search_path(base_url_, schema_); }

  std::expected<std::unique_ptr<PgStorage>, StorageError> connect(std::string url) {
    auto out = contract::run_task(PgStorage::connect(std::move(url), blocking_));
    if (!out) {
      return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "deadline"));
    }
    return std::move(*out);
  }

  // A store on the test's schema, not migrated; fails the test when it cannot be had.
  std::unique_ptr<PgStorage> store() {
    auto store = connect(store_url());
    EXPECT_TRUE(store.has_value()) << store.error().diagnostic();
    return store ? std::move(*store) : nullptr;
  }

  // A migrated store on the test's schema; fails the test when it cannot be had.
  std::unique_ptr<PgStorage> migrated_store() {
    auto made = store();
    if (!made) {
      return nullptr;
    }
    auto migrated = await(made->migrate());
    EXPECT_TRUE(migrated.has_value()) << migrated.error().diagnostic();
    return made;
  }

  template <typename T>
  std::expected<T, StorageError> await(StorageResult<T> operation) {
    auto out = contract::run_task(std::move(operation));
    if (!out) {
      return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "deadline"));
    }
    return std::move(*out);
  }

  // A direct connection to the test's schema.
  [[nodiscard]] Connection raw() const {
    auto connection = Connection::open(store_url());
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  // Runs statements on a direct connection; fails the test when they fail.
  void execute(std::string_view sql, const std::vector<Value>& values = {}) const {
    auto connection = raw();
    if (values.empty()) {
      auto done = connection.execute_script(sql);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    } else {
      auto done = connection.execute(sql, values);
      ASSERT_TRUE(done.has_value()) << done.error().message;
    }
  }

  // The BIGINT column "n" of the one row of `sql` on a direct connection.
  [[nodiscard]] std::int64_t count(std::string_view sql, const std::vector<Value>& values = {}) const {
    auto connection = raw();
    auto result = connection.query(sql, values);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    if (!result || result->rows() != 1) {
      return -1;
    }
    return result->row(0).int64("n").value_or(-1);
  }

  // The TEXT column "t" of the one row of `sql` on a direct connection.
  [[nodiscard]] std::string text_of(std::string_view sql, const std::vector<Value>& values = {}) const {
    auto connection = raw();
    auto result = connection.query(sql, values);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    if (!result || result->rows() != 1) {
      return "<no row>";
    }
    return result->row(0).text("t").value_or("<not text>");
  }

  // Makes the database refuse a write: a row trigger `when` (such as "BEFORE UPDATE ON
  // dag_budgets", optionally with "WHEN (...)" after "FOR EACH ROW") that runs `raise` (a
  // PL/pgSQL RAISE statement).
  void refuse(std::string_view when, std::string_view raise = "RAISE EXCEPTION 'refused'",
              std::string_view condition = "") {
    const std::string name = "refuse_" + std::to_string(++refusals_);
    execute("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + std::string(raise) +
            "; END $$; CREATE TRIGGER " + name + " " + std::string(when) + " FOR EACH ROW " +
            std::string(condition) + " EXECUTE FUNCTION " + name + "()");
  }

  std::string base_url_;
  std::string schema_;
  int refusals_ = 0;
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
};

}  // namespace agent_storage::postgres
