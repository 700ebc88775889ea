// The SQLite connection wrapper's statement cache: a statement prepared again for the same text
// is the kept one, reset and unbound, unless its earlier use is still open. A transaction begun
// without waiting fails at once while another connection holds the write lock, and leaves the
// busy time-out in force for what follows.

#include "sqlite/connection.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sqlite/sleep_watch_vfs.hpp"

namespace agent_storage::sqlite {
namespace {

Connection memory() {
  OpenOptions options;
  options.filename = ":memory:";
  options.in_memory = true;
  auto connection = Connection::open(options);
  EXPECT_TRUE(connection.has_value());
  EXPECT_TRUE(connection->execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                                         "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');")
                  .has_value());
  return std::move(*connection);
}

// Every name the statement yields from its current position on.
std::vector<std::string> names(Statement& statement) {
  std::vector<std::string> out;
  while (statement.step().value_or(false)) {
    out.push_back(statement.optional_text("name").value_or(std::nullopt).value_or("NULL"));
  }
  return out;
}

constexpr std::string_view kAbove = "SELECT name FROM t WHERE id > ? ORDER BY id";

TEST(ConnectionTest, ReusedStatementStartsFromTheTopWithoutItsBindings) {
  auto connection = memory();
  {
    auto first = connection.prepare(kAbove);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->bind({std::int64_t{0}}).has_value());
    ASSERT_TRUE(first->step().value_or(false));  // left in the middle of its rows
  }
  auto again = connection.prepare(kAbove);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(names(*again).empty()) << "an unbound parameter is NULL, and id > NULL holds for no row";
  auto third = connection.prepare(kAbove);
  ASSERT_TRUE(third.has_value());
  ASSERT_TRUE(third->bind({std::int64_t{1}}).has_value());
  EXPECT_EQ(names(*third), (std::vector<std::string>{"two", "three"}));
}

TEST(ConnectionTest, SameTextWhileAnEarlierUseIsOpenGetsAStatementOfItsOwn) {
  auto connection = memory();
  auto outer = connection.prepare(kAbove);
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE(outer->bind({std::int64_t{0}}).has_value());
  ASSERT_TRUE(outer->step().value_or(false));
  {
    auto inner = connection.prepare(kAbove);
    ASSERT_TRUE(inner.has_value());
    ASSERT_TRUE(inner->bind({std::int64_t{2}}).has_value());
    EXPECT_EQ(names(*inner), (std::vector<std::string>{"three"}));
  }
  EXPECT_EQ(names(*outer), (std::vector<std::string>{"two", "three"})) << "the outer use goes on where it stood";
}

TEST(ConnectionTest, TextsBeyondTheCacheSizeAreStillPreparedAndRun) {
  auto connection = memory();
  for (std::size_t i = 0; i < Connection::kStatementCacheSize + 20; ++i) {
    SCOPED_TRACE(i);
    auto changed = connection.execute(fmt::format("UPDATE t SET name = 'n{}' WHERE id = ?", i), {std::int64_t{1}});
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(*changed, 1);
  }
  auto statement = connection.prepare("SELECT name FROM t WHERE id = 1");
  ASSERT_TRUE(statement.has_value());
  EXPECT_EQ(names(*statement), (std::vector<std::string>{fmt::format("n{}", Connection::kStatementCacheSize + 19)}));
}

TEST(ConnectionTest, FailedStepLeavesTheKeptStatementUsable) {
  auto connection = memory();
  constexpr std::string_view kInsert = "INSERT INTO t (id, name) VALUES (?, ?)";
  auto duplicate = connection.execute(kInsert, {std::int64_t{1}, std::string("again")});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().is_unique_violation());
  auto inserted = connection.execute(kInsert, {std::int64_t{4}, std::string("four")});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  EXPECT_EQ(*inserted, 1);
}

// A database file in write-ahead-log mode in a directory of its own, removed with it.
class ConnectionLockTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A connection to the file, through the sleep-watching layer when `watched`.
  Connection open(bool watched) {
    OpenOptions options;
    options.filename = (dir_ / "lock.db").string();
    if (watched) {
      options.vfs = SleepWatch::instance().kName;
    }
    auto connection = Connection::open(options);
    EXPECT_TRUE(connection.has_value()) << connection.error().message;
    EXPECT_TRUE(connection->execute_script("PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (id INTEGER);")
                    .has_value());
    return std::move(*connection);
  }

  const std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                     fmt::format("quelmo-connection-{}", ::getpid());
};

TEST_F(ConnectionLockTest, BeginWithoutWaitingFailsAtOnceOnATakenLockAndLeavesTheBusyTimeOutInForce) {
  SleepWatch& watch = SleepWatch::instance();
  Connection tested = open(true);
  ASSERT_TRUE(tested.set_busy_timeout(5000).has_value());
  Connection holder = open(false);
  ASSERT_TRUE(holder.execute_script("BEGIN IMMEDIATE").has_value());

  const int slept = watch.sleeps();
  auto begun = tested.begin_without_waiting();
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().code, SQLITE_BUSY);
  EXPECT_EQ(begun.error().message, "database is locked");
  EXPECT_FALSE(tested.in_transaction());
  EXPECT_EQ(watch.sleeps(), slept) << "the connection waited for the lock";

  // The next transaction waits for the lock under the busy time-out, until the holder lets go.
  std::optional<std::expected<std::int64_t, DriverError>> waited;
  std::thread waiter([&] { waited = tested.execute(Connection::kBeginStatement, {}); });
  const bool waits = watch.wait_beyond(slept, std::chrono::seconds(10));
  ASSERT_TRUE(holder.execute_script("COMMIT").has_value());
  waiter.join();
  EXPECT_TRUE(waits) << "the connection did not wait for the lock";
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->has_value()) << waited->error().message;
  EXPECT_TRUE(tested.in_transaction());
  ASSERT_TRUE(tested.execute_script("COMMIT").has_value());

  // Once the lock is free, a transaction begins without waiting.
  ASSERT_TRUE(tested.begin_without_waiting().has_value());
  EXPECT_TRUE(tested.in_transaction());
  EXPECT_TRUE(tested.execute_script("ROLLBACK").has_value());
}

}  // namespace
}  // namespace agent_storage::sqlite
