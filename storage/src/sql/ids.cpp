/*
 * Makes a new record id from the shared UUID v4 generator. A generator failure becomes a
 * database-kind driver error tagged with the caller's driver name.
 */
#include "sql/ids.hpp"

#include "agent_proto/id/uuid_v4.hpp"
#include "sql/column_reads.hpp"

namespace agent_storage::sql {

std::expected<std::string, error::StorageError> new_record_id(std::string_view driver) {
  auto id = agent_proto::id::new_uuid_v4();
  if (!id) {
    return std::unexpected(driver_err(
        DriverError{DriverError::Kind::database, std::string(driver), 0, {}, {}, std::move(id).error().message}));
  }
  return std::move(*id);
}

}  // namespace agent_storage::sql
