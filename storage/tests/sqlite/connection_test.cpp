// The SQLite connection wrapper's statement cache: a statement prepared again for the same text
// is the kept one, reset and unbound, unless its earlier use is still open.

#include "sqlite/connection.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace agent_storage::sqlite
