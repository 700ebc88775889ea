#include "sql/driver_error.hpp"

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

error::ErrorSource DriverError::to_source() const { return error::ErrorSource{driver, message, nullptr}; }

}  // namespace agent_storage::sql
