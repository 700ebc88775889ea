/*
 * Classifies a driver failure from the codes it carries: only database-kind errors can match,
 * SQLite is judged by its extended result code and any other driver by its SQLSTATE.
 */
#include "sql/driver_error.hpp"

#include <algorithm>

#include <sqlite3.h>

namespace agent_storage::sql {

bool DriverError::is_unique_violation() const noexcept {
  if (kind != Kind::database) {
    return false;
  }
  if (driver == "sqlite") {
    return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
  }
  return sqlstate == "23505";
}

bool DriverError::is_constraint_violation() const noexcept {
  if (kind != Kind::database) {
    return false;
  }
  if (driver == "sqlite") {
    switch (code) {
      case SQLITE_CONSTRAINT:
      case SQLITE_CONSTRAINT_CHECK:
      case SQLITE_CONSTRAINT_FOREIGNKEY:
      case SQLITE_CONSTRAINT_NOTNULL:
      case SQLITE_CONSTRAINT_PRIMARYKEY:
      case SQLITE_CONSTRAINT_UNIQUE:
      case SQLITE_CONSTRAINT_ROWID:
        return true;
      default:
        return false;
    }
  }
  // For example, 23505 and 23503 pass, while a four-character 2350 fails the length check.
  return sqlstate.size() == 5 && sqlstate.starts_with("23");
}

bool DriverError::is_duplicate_of(std::initializer_list<std::string_view> keys) const noexcept {
  if (!is_unique_violation()) {
    return false;
  }
  // SQLite matches whatever keys holds; for any other driver, an empty keys list never matches.
  return driver == "sqlite" || std::ranges::find(keys, std::string_view(constraint)) != keys.end();
}

error::ErrorSource DriverError::to_source() const { return error::ErrorSource{driver, message, nullptr}; }

}  // namespace agent_storage::sql
