/*
 * Tests how DriverError classifies failures from both backends through is_duplicate_of and
 * is_constraint_violation, and how postgres::query_err and sqlite::query_err map each failure into
 * a StorageError. The helpers build errors that carry only the fields these checks read: the
 * SQLSTATE and constraint name for PostgreSQL, the result code for SQLite, or a kind for failures
 * that have no database code. Each table row is traced by name, so a failure names its case.
 */
#include "sql/driver_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "postgres/rows.hpp"
#include "sqlite/rows.hpp"

namespace agent_storage::sql {
namespace {

// The kind keeps its default value, so the error reads as a failure reported by the database.
DriverError postgres_error(std::string sqlstate, std::string constraint) {
  DriverError error;
  error.driver = "postgres";
  error.sqlstate = std::move(sqlstate);
  error.constraint = std::move(constraint);
  return error;
}

// Carries only the extended result code, with no constraint name.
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
  // Has the same SQLSTATE and key name as a real duplicate, but because its kind is connection it
  // is expected not to count as one.
  DriverError lost = postgres_error("23505", "rooms_pkey");
  lost.kind = DriverError::Kind::connection;
  // For PostgreSQL, only 23505 on one of the listed names counts. The SQLite errors carry no
  // constraint name, so any primary key or unique failure counts, whatever its key.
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

// Builds failures that have no database code, such as a pool timeout or a column read.
DriverError failure_of(DriverError::Kind kind, std::string driver) {
  DriverError error;
  error.kind = kind;
  error.driver = std::move(driver);
  return error;
}

// Both backends turn every driver failure into QueryFailed with the failure as source; only a
// write that breaks an integrity constraint of the schema is not worth repeating.
TEST(DriverErrorTest, OnlyConstraintViolationsAreNotRetryable) {
  struct Case {
    std::string name;
    DriverError error;
    bool retryable;
  };
  // A terminated connection (57P01) is tagged with the connection kind and stays retryable.
  DriverError lost_postgres = postgres_error("57P01", "");
  lost_postgres.kind = DriverError::Kind::connection;
  // Every PostgreSQL code in class 23 is final, including the generic 23000. P0001, raised by a
  // trigger, stays retryable even when it refuses a write. For SQLite, each constraint code except
  // the trigger code is final.
  const std::vector<Case> cases = {
      {"PostgresNotNull", postgres_error("23502", ""), false},
      {"PostgresForeignKey", postgres_error("23503", "api_keys_org_id_fkey"), false},
      {"PostgresUnique", postgres_error("23505", "dag_node_events_pkey"), false},
      {"PostgresCheck", postgres_error("23514", "budgets_check"), false},
      {"PostgresExclusion", postgres_error("23P01", ""), false},
      {"PostgresIntegrityConstraint", postgres_error("23000", ""), false},
      {"PostgresRaisedByATrigger", postgres_error("P0001", ""), true},
      {"PostgresNumberOutOfRange", postgres_error("22003", ""), true},
      {"PostgresSerializationFailure", postgres_error("40001", ""), true},
      {"PostgresDeadlock", postgres_error("40P01", ""), true},
      {"PostgresUndefinedTable", postgres_error("42P01", ""), true},
      {"PostgresTerminatedConnection", lost_postgres, true},
      {"PostgresNoSqlstate", postgres_error("", ""), true},
      {"PostgresPoolTimeout", failure_of(DriverError::Kind::pool_timeout, "postgres"), true},
      {"PostgresColumn", failure_of(DriverError::Kind::column, "postgres"), true},
      {"SqliteNotNull", sqlite_error(SQLITE_CONSTRAINT_NOTNULL), false},
      {"SqliteForeignKey", sqlite_error(SQLITE_CONSTRAINT_FOREIGNKEY), false},
      {"SqlitePrimaryKey", sqlite_error(SQLITE_CONSTRAINT_PRIMARYKEY), false},
      {"SqliteUnique", sqlite_error(SQLITE_CONSTRAINT_UNIQUE), false},
      {"SqliteCheck", sqlite_error(SQLITE_CONSTRAINT_CHECK), false},
      {"SqliteRowid", sqlite_error(SQLITE_CONSTRAINT_ROWID), false},
      {"SqliteConstraint", sqlite_error(SQLITE_CONSTRAINT), false},
      {"SqliteRaisedByATrigger", sqlite_error(SQLITE_CONSTRAINT_TRIGGER), true},
      {"SqliteBusy", sqlite_error(SQLITE_BUSY), true},
      {"SqliteLocked", sqlite_error(SQLITE_LOCKED), true},
      {"SqliteIoError", sqlite_error(SQLITE_IOERR_WRITE), true},
      {"SqlitePoolTimeout", failure_of(DriverError::Kind::pool_timeout, "sqlite"), true},
      {"SqliteColumn", failure_of(DriverError::Kind::column, "sqlite"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_constraint_violation(), !c.retryable);
    const bool postgres = c.error.driver == "postgres";
    // The driver field alone chooses which backend's mapping is checked.
    const error::StorageError mapped = postgres ? postgres::query_err(c.error) : sqlite::query_err(c.error);
    EXPECT_EQ(mapped.code, error::StorageErrorCode::QueryFailed);
    EXPECT_EQ(mapped.message, postgres ? "postgres query failed" : "sqlite query failed");
    // The mapped error carries no details; the driver failure is kept only in source.
    EXPECT_TRUE(mapped.details.empty());
    EXPECT_EQ(mapped.retryable, c.retryable);
    EXPECT_EQ(mapped.source, c.error.to_source());
  }
}

}  // namespace
}  // namespace agent_storage::sql
