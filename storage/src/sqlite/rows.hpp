#pragma once

// Reading result rows in SQLite: every listing prepares, binds, steps and decodes the same
// way, and fails whole on the first row that does not decode; a look-up by key reads at most
// one row the same way.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sqlite/sqlite_storage.hpp"

namespace agent_storage::sqlite {

// Every row of `sql` run with `values`, each decoded by `decode`, in the order returned.
// Errors: `query_err` of a statement failure; the first decoding error unchanged.
template <typename T>
std::expected<std::vector<T>, StorageError> select_rows(Connection& connection, std::string_view sql,
                                                        const std::vector<Value>& values,
                                                        const std::function<std::expected<T, StorageError>(const Statement&)>& decode) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(query_err(statement.error()));
  }
  if (auto bound = statement->bind(values); !bound) {
    return std::unexpected(query_err(bound.error()));
  }
  std::vector<T> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) {
      return std::unexpected(query_err(row.error()));
    }
    if (!*row) {
      return rows;
    }
    auto decoded = decode(*statement);
    if (!decoded) {
      return std::unexpected(std::move(decoded).error());
    }
    rows.push_back(std::move(*decoded));
  }
}

// The first row of `sql` run with `values`, decoded by `decode`, or none when it returns no row.
// Errors: `query_err` of a statement failure; the decoding error unchanged.
template <typename T>
std::expected<std::optional<T>, StorageError> select_one(
    Connection& connection, std::string_view sql, const std::vector<Value>& values,
    const std::function<std::expected<T, StorageError>(const Statement&)>& decode) {
  auto statement = connection.prepare(sql);
  if (!statement) {
    return std::unexpected(query_err(statement.error()));
  }
  if (auto bound = statement->bind(values); !bound) {
    return std::unexpected(query_err(bound.error()));
  }
  auto row = statement->step();
  if (!row) {
    return std::unexpected(query_err(row.error()));
  }
  if (!*row) {
    return std::optional<T>();
  }
  auto decoded = decode(*statement);
  if (!decoded) {
    return std::unexpected(std::move(decoded).error());
  }
  return std::optional<T>(std::move(*decoded));
}

}  // namespace agent_storage::sqlite
