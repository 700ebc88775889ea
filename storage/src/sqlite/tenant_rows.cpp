/*
 * Implements the two non-template operations of the (tenant, name) families: an UPDATE that
 * ignores how many rows it changed, and a DELETE that turns zero deleted rows into a NotFound
 * error carrying both keys.
 */
#include "sqlite/tenant_rows.hpp"

namespace agent_storage::sqlite {

std::expected<void, StorageError> update_tenant_row(Connection& connection, std::string_view sql,
                                                    const std::vector<Value>& values) {
  // The changed-row count is dropped, so an update of a missing row succeeds.
  auto updated = connection.execute(sql, values);
  if (!updated) {
    return std::unexpected(query_err(updated.error()));
  }
  return {};
}

std::expected<void, StorageError> delete_tenant_row(Connection& connection, std::string_view sql,
                                                    std::string_view not_found, const std::string& tenant_id,
                                                    const std::string& name) {
  return change_rows(connection, sql, {tenant_id, name},
                     StorageError(StorageErrorCode::NotFound, std::string(not_found))
                         .with_detail("tenant_id", tenant_id)
                         .with_detail("name", name));
}

}  // namespace agent_storage::sqlite
