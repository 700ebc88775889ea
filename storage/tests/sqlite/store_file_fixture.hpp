#pragma once

// The fixture of the SQLite backend's own tests: a directory of its own for each test (removed
// afterwards) holding the test's database files, stores opened on them, and a second, direct
// connection to the same file, through which a test reads what the store wrote or plants rows
// that the store's own operations would never write.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contract/contract_fixture.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

class StoreFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("quelmo-sqlite-{}-{}-{}", ::getpid(),
                       testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(),
                       testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // A store's last connection can still be closing on a pool thread after the store is gone (it
  // removes the database's -wal and -shm files as it closes), so the pool is drained first.
  void TearDown() override {
    blocking_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string file_url(std::string_view name = "store.db") const { return "sqlite:" + (dir_ / name).string(); }

  std::expected<std::unique_ptr<SqliteStorage>, StorageError> connect(std::string url) {
    auto out = contract::run_task(SqliteStorage::connect(std::move(url), blocking_));
    if (!out) {
      return std::unexpected(StorageError(StorageErrorCode::QueryFailed, "deadline"));
    }
    return std::move(*out);
  }

  // A migrated store on the database file `name` of the test's directory; fails the test when
  // it cannot be had.
  std::unique_ptr<SqliteStorage> migrated_store(std::string_view name = "store.db") {
    auto store = connect(file_url(name));
    EXPECT_TRUE(store.has_value()) << store.error().diagnostic();
    if (!store) {
      return nullptr;
    }
    auto migrated = await((*store)->migrate());
    EXPECT_TRUE(migrated.has_value()) << migrated.error().diagnostic();
    return std::move(*store);
  }

  template <typename T>
  std::expected<T, StorageError> await(StorageResult<T> operation) {
    return contract::await_result(std::move(operation));
  }

  // A second, direct connection to the test's database file.
  Connection raw(std::string_view name = "store.db") const {
    OpenOptions options;
    options.filename = (dir_ / name).string();
    auto connection = Connection::open(options);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  // Runs one statement on a direct connection to the test's database file.
  void execute(std::string_view sql, const std::vector<Value>& values = {}) const {
    auto connection = raw();
    auto done = connection.execute(sql, values);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // The integer column "n" of the one row of `sql`.
  static std::int64_t count(Connection& connection, std::string_view sql, const std::vector<Value>& values = {}) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->bind(values).has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row);
    auto value = statement->int64("n");
    EXPECT_TRUE(value.has_value());
    return value.value_or(-1);
  }

  // The text column "t" of the one row of `sql` on a direct connection.
  std::string text_of(std::string_view sql, const std::vector<Value>& values = {}) const {
    auto connection = raw();
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->bind(values).has_value());
    auto row = statement->step();
    EXPECT_TRUE(row.has_value() && *row);
    return statement->text("t").value_or("<not text>");
  }

  std::filesystem::path dir_;
  std::shared_ptr<agent_async::BlockingPool> blocking_ = std::make_shared<agent_async::BlockingPool>(2);
};

}  // namespace agent_storage::sqlite
