#pragma once

// The SQLite driver as the driver-neutral family code sees it: its connection, row and value
// types, how a statement written with numbered placeholders ("$1", "$2", ...) runs, how its
// rows are read and how its failures become storage errors. A statement's "$N" placeholders
// become SQLite's "?N", which bind the same way (by number, a repeated number binding the same
// value). Each member runs on the calling thread with the connection it is given.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/connection.hpp"
#include "sqlite/rows.hpp"
#include "sqlite/values.hpp"

namespace agent_storage::sqlite {

struct Driver {
  using Connection = sqlite::Connection;
  using Row = Statement;
  using Value = sqlite::Value;
  template <typename T>
  using Decoder = std::function<std::expected<T, StorageError>(const Statement&)>;

  static constexpr std::string_view kName = "sqlite";

  // `sql` with each "$" placeholder mark written as SQLite's "?". The statement texts of the
  // families hold no "$" elsewhere.
  [[nodiscard]] static std::string statement(std::string_view sql) {
    std::string out(sql);
    std::ranges::replace(out, '$', '?');
    return out;
  }

  [[nodiscard]] static StorageError query_err(const DriverError& error) { return sqlite::query_err(error); }
  [[nodiscard]] static std::expected<std::string, StorageError> new_record_id() { return sqlite::new_record_id(); }

  template <typename T>
  [[nodiscard]] static Value nullable(const std::optional<T>& value) {
    return sqlite::nullable(value);
  }
  // A flag column's value: the integer 1 or 0.
  [[nodiscard]] static Value boolean(bool value) { return flag(value); }

  // Runs one statement; yields the number of rows it changed. Errors: the driver's.
  [[nodiscard]] static std::expected<std::int64_t, DriverError> execute(Connection& connection, std::string_view sql,
                                                                        const std::vector<Value>& values) {
    return connection.execute(statement(sql), values);
  }
  [[nodiscard]] static std::expected<void, StorageError> run_statement(Connection& connection, std::string_view sql,
                                                                       const std::vector<Value>& values) {
    auto ran = execute(connection, sql, values);
    if (!ran) {
      return std::unexpected(query_err(ran.error()));
    }
    return {};
  }
  [[nodiscard]] static std::expected<void, StorageError> change_rows(Connection& connection, std::string_view sql,
                                                                     const std::vector<Value>& values,
                                                                     StorageError not_found) {
    return sqlite::change_rows(connection, statement(sql), values, std::move(not_found));
  }
  template <typename T>
  [[nodiscard]] static std::expected<std::vector<T>, StorageError> select_rows(Connection& connection,
                                                                               std::string_view sql,
                                                                               const std::vector<Value>& values,
                                                                               const Decoder<T>& decode) {
    return sqlite::select_rows<T>(connection, statement(sql), values, decode);
  }
  template <typename T>
  [[nodiscard]] static std::expected<std::optional<T>, StorageError> select_optional_row(
      Connection& connection, std::string_view sql, const std::vector<Value>& values, const Decoder<T>& decode) {
    return sqlite::select_optional_row<T>(connection, statement(sql), values, decode);
  }

  // Nothing to do: the one connection runs every write alone, inside the write queue's
  // transaction.
  [[nodiscard]] static std::expected<void, StorageError> lock_room(Connection& /*connection*/,
                                                                   const std::string& /*tenant_id*/,
                                                                   const std::string& /*name*/) {
    return {};
  }
};

}  // namespace agent_storage::sqlite
