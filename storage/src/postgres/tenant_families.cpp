// The tenant-keyed families' operations on PostgreSQL, instantiated once for the whole backend.

#include "sql/tenant_families.hpp"

#include "postgres/driver.hpp"
#include "postgres/pg_storage.hpp"

namespace agent_storage::sql {

template class TenantFamilies<postgres::PgStorage, postgres::Driver>;

}  // namespace agent_storage::sql
