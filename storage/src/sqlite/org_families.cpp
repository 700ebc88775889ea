// The organisation-owned families' operations on SQLite, instantiated once for the whole
// backend.

#include "sql/org_families.hpp"

#include "sqlite/driver.hpp"
#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sql {

template class OrgFamilies<sqlite::SqliteStorage, sqlite::Driver>;

}  // namespace agent_storage::sql
