#pragma once

// A failure reported by a database driver or by the connection pool in front of it, before the
// storage layer turns it into a `StorageError`. It keeps what the mapping rules need: the
// driver's own codes (SQLite's extended result code, PostgreSQL's SQLSTATE and constraint
// name) and its text.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "agent_storage/error.hpp"

namespace agent_storage::sql {

struct DriverError {
  enum class Kind : std::uint8_t {
    database,  // the database refused a statement (a constraint, a syntax error, a busy file)
    connection,  // the connection could not be opened or was lost
    pool_timeout,  // no connection became free within the acquire time-out
    column,  // a column of a returned row could not be read as the type asked for
    url,  // the driver's URL-to-options parser refused the URL
  };

  Kind kind = Kind::database;
  std::string driver;  // "sqlite" or "postgres"
  int code = 0;  // SQLite: the extended result code
  std::string sqlstate;  // PostgreSQL: the five-character SQLSTATE
  std::string constraint;  // PostgreSQL: the violated constraint's name
  std::string message;

  // True when the database refused a write because a primary key or unique index is taken:
  // SQLite's SQLITE_CONSTRAINT_PRIMARYKEY or SQLITE_CONSTRAINT_UNIQUE, PostgreSQL's 23505.
  // NOT NULL, CHECK and foreign-key failures are not.
  [[nodiscard]] bool is_unique_violation() const noexcept;

  // True when the database refused a write because it breaks an integrity constraint of the
  // schema: PostgreSQL's SQLSTATE class 23 (NOT NULL, foreign key, unique, CHECK, exclusion),
  // SQLite's SQLITE_CONSTRAINT and its NOT NULL, CHECK, FOREIGN KEY, PRIMARY KEY, UNIQUE and
  // rowid codes. The same statement meets the same refusal however often it is repeated. A
  // refusal raised by a trigger is not one (PostgreSQL gives it a SQLSTATE of its own; SQLite
  // reports it as SQLITE_CONSTRAINT_TRIGGER), nor is a failure of the connection or the pool.
  [[nodiscard]] bool is_constraint_violation() const noexcept;

  // True when the write was refused because a key of `keys` is taken: a unique violation whose
  // constraint (PostgreSQL's primary key or unique index name) is one of `keys`. SQLite names no
  // constraint, so there any unique violation counts.
  [[nodiscard]] bool is_duplicate_of(std::initializer_list<std::string_view> keys) const noexcept;

  // The error as the source of a `StorageError`: kind = the driver's name, message = its text.
  [[nodiscard]] error::ErrorSource to_source() const;
};

}  // namespace agent_storage::sql
