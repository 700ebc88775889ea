/*
 * Maps driver failures to storage errors and runs single statements, either requiring at least one
 * changed row or ignoring the count.
 */
#include "postgres/rows.hpp"


namespace agent_storage::postgres {

// A statement that breaks a constraint of the schema meets the same refusal when it is repeated.
StorageError query_err(const DriverError& error) {
  // Every other driver failure is marked retryable.
  return StorageError::query_failed("postgres", error.to_source()).with_retryable(!error.is_constraint_violation());
}

std::expected<void, StorageError> change_rows(Connection& connection, std::string_view sql,
                                              const std::vector<Value>& values, StorageError not_found) {
  auto changed = connection.execute(sql, values);
  if (!changed) {
    return std::unexpected(query_err(changed.error()));
  }
  // No matching row, or one filtered out by the WHERE clause (as in a second revocation), gives
  // zero; the caller's own not_found is returned as given.
  if (*changed == 0) {
    return std::unexpected(std::move(not_found));
  }
  return {};
}

std::expected<void, StorageError> run_statement(Connection& connection, std::string_view sql,
                                                const std::vector<Value>& values) {
  // The changed-row count is dropped, so an UPDATE matching nothing still succeeds.
  auto ran = connection.execute(sql, values);
  if (!ran) {
    return std::unexpected(query_err(ran.error()));
  }
  return {};
}

}  // namespace agent_storage::postgres
