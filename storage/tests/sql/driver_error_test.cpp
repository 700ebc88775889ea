#include "sql/driver_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace agent_storage::sql {
namespace {

DriverError postgres_error(std::string sqlstate, std::string constraint) {
  DriverError error;
  error.driver = "postgres";
  error.sqlstate = std::move(sqlstate);
  error.constraint = std::move(constraint);
  return error;
}

DriverError sqlite_error(int code) {
  DriverError error;
  error.driver = "sqlite";
  error.code = code;
  return error;
}

TEST(DriverErrorTest, ADuplicateIsAUniqueViolationOfOneOfTheNamedKeys) {
  struct Case {
    std::string name;
    DriverError error;
    bool duplicate;
  };
  DriverError lost = postgres_error("23505", "rooms_pkey");
  lost.kind = DriverError::Kind::connection;
  const std::vector<Case> cases = {
      {"NamedPrimaryKey", postgres_error("23505", "rooms_pkey"), true},
      {"NamedUniqueIndex", postgres_error("23505", "idx_rooms_key"), true},
      {"AnotherUniqueIndex", postgres_error("23505", "idx_rooms_other"), false},
      {"NoConstraintName", postgres_error("23505", ""), false},
      {"NotNullOfANamedKey", postgres_error("23502", "rooms_pkey"), false},
      {"ForeignKey", postgres_error("23503", "rooms_pkey"), false},
      {"NotADatabaseRefusal", lost, false},
      {"SqlitePrimaryKey", sqlite_error(SQLITE_CONSTRAINT_PRIMARYKEY), true},
      {"SqliteUnique", sqlite_error(SQLITE_CONSTRAINT_UNIQUE), true},
      {"SqliteNotNull", sqlite_error(SQLITE_CONSTRAINT_NOTNULL), false},
      {"SqliteCheck", sqlite_error(SQLITE_CONSTRAINT_CHECK), false},
      {"SqliteForeignKey", sqlite_error(SQLITE_CONSTRAINT_FOREIGNKEY), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_duplicate_of({"rooms_pkey", "idx_rooms_key"}), c.duplicate);
  }
}

}  // namespace
}  // namespace agent_storage::sql
