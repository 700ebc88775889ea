#pragma once

// The PostgreSQL driver as the driver-neutral family code sees it: its connection, row and value
// types, how a statement written with numbered placeholders ("$1", "$2", ...) runs, how its
// rows are read and how its failures become storage errors. Every statement text passes through
// unchanged. Each member runs on the calling thread with the connection it is given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/connection.hpp"
#include "postgres/rows.hpp"

namespace agent_storage::postgres {

struct Driver {
  using Connection = postgres::Connection;
  using Row = postgres::Row;
  using Value = postgres::Value;
  template <typename T>
  using Decoder = RowDecoder<T>;

  static constexpr std::string_view kName = "postgres";

  [[nodiscard]] static StorageError query_err(const DriverError& error) { return postgres::query_err(error); }
  [[nodiscard]] static std::expected<std::string, StorageError> new_record_id() { return postgres::new_record_id(); }

  template <typename T>
  [[nodiscard]] static Value nullable(const std::optional<T>& value) {
    return postgres::nullable(value);
  }
  // A BOOLEAN column's value.
  [[nodiscard]] static Value boolean(bool value) { return Value(value); }

  // Runs one statement; yields the number of rows it changed. Errors: the driver's.
  [[nodiscard]] static std::expected<std::int64_t, DriverError> execute(Connection& connection, std::string_view sql,
                                                                        const std::vector<Value>& values) {
    return connection.execute(sql, values);
  }
  [[nodiscard]] static std::expected<void, StorageError> run_statement(Connection& connection, std::string_view sql,
                                                                       const std::vector<Value>& values) {
    return postgres::run_statement(connection, sql, values);
  }
  [[nodiscard]] static std::expected<void, StorageError> change_rows(Connection& connection, std::string_view sql,
                                                                     const std::vector<Value>& values,
                                                                     StorageError not_found) {
    return postgres::change_rows(connection, sql, values, std::move(not_found));
  }
  template <typename T>
  [[nodiscard]] static std::expected<std::vector<T>, StorageError> select_rows(Connection& connection,
                                                                               std::string_view sql,
                                                                               const std::vector<Value>& values,
                                                                               const Decoder<T>& decode) {
    return postgres::select_rows<T>(connection, sql, values, decode);
  }
  template <typename T>
  [[nodiscard]] static std::expected<std::optional<T>, StorageError> select_optional_row(
      Connection& connection, std::string_view sql, const std::vector<Value>& values, const Decoder<T>& decode) {
    return postgres::select_optional_row<T>(connection, sql, values, decode);
  }

  // The class of the advisory locks that order appends to one room; the other key is a hash of
  // the room, so two rooms whose hashes meet merely wait for each other.
  static constexpr std::int64_t kRoomLockClass = 0x71756C6D;

  // Makes concurrent appends to the turns of one room (tenant, name) wait for each other until
  // the transaction that calls it ends, so that each reads the highest sequence after the one
  // before has committed. Must run inside a transaction. Errors: `query_err`.
  [[nodiscard]] static std::expected<void, StorageError> lock_room(Connection& connection, const std::string& tenant_id,
                                                                   const std::string& name) {
    return run_statement(connection,
                         "SELECT pg_advisory_xact_lock(CAST($1 AS INTEGER), hashtext($2 || chr(31) || $3))",
                         {kRoomLockClass, tenant_id, name});
  }
};

}  // namespace agent_storage::postgres
