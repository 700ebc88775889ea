#pragma once

// A thin RAII layer over the SQLite C API: one open database connection (closed when dropped)
// and its prepared statements (finalised when dropped). Values are bound by position, never
// spliced into SQL text; columns are read by name with strict storage classes, so reading an
// integer from a text column is an error rather than a silent conversion. Every failure is a
// `DriverError` with SQLite's extended result code. A connection is used by one thread at a
// time (the pool hands it out to one caller at a time).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sql/driver_error.hpp"
#include "sql/transaction.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace agent_storage::sqlite {

using sql::DriverError;

// What the URL-to-options parser makes of a "sqlite:" URL.
struct OpenOptions {
  std::string filename;  // ":memory:" for an in-memory database
  bool in_memory = false;
  bool read_only = false;
  bool create = true;  // create the file when it is missing
  bool shared_cache = false;
  bool immutable = false;
  std::optional<std::string> vfs;
};

// One bound value: NULL, a 64-bit integer, a double, a text or a blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  // Binds `values` to the "?" placeholders in order.
  [[nodiscard]] std::expected<void, DriverError> bind(const std::vector<Value>& values);
  // Advances: true when a row is ready, false when the statement is done.
  [[nodiscard]] std::expected<bool, DriverError> step();

  // Column reads of the current row, by name. Errors (kind column): an unknown name, NULL in a
  // required column, or another storage class than the one asked for (a double also reads an
  // integer column; a blob also reads a text column).
  [[nodiscard]] std::expected<std::string, DriverError> text(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<std::string>, DriverError> optional_text(std::string_view column) const;
  [[nodiscard]] std::expected<std::int64_t, DriverError> int64(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, DriverError> optional_int64(std::string_view column) const;
  [[nodiscard]] std::expected<double, DriverError> real(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<double>, DriverError> optional_real(std::string_view column) const;
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, DriverError> blob(std::string_view column) const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* statement);

  [[nodiscard]] std::expected<int, DriverError> column_index(std::string_view column, bool allow_null) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
  std::unordered_map<std::string, int> columns_;
};

class Connection {
 public:
  // The statement that begins a transaction.
  static constexpr std::string_view kBeginStatement = "BEGIN IMMEDIATE";

  // Opens the database of `options` with extended result codes on. Errors (kind connection):
  // the file cannot be opened or created.
  [[nodiscard]] static std::expected<Connection, DriverError> open(const OpenOptions& options);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Runs every statement of `sql`, which binds nothing.
  [[nodiscard]] std::expected<void, DriverError> execute_script(std::string_view sql);
  // Prepares one statement.
  [[nodiscard]] std::expected<Statement, DriverError> prepare(std::string_view sql);
  // Prepares, binds and runs a statement that returns no rows; yields the rows changed.
  [[nodiscard]] std::expected<std::int64_t, DriverError> execute(std::string_view sql, const std::vector<Value>& values);
  // Sets the busy time-out (how long a statement waits for another connection's lock).
  [[nodiscard]] std::expected<void, DriverError> set_busy_timeout(int milliseconds);
  // True when the connection answers a trivial query.
  [[nodiscard]] bool ping();

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Connection(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Closer> db_;
};

// The failure of the last call on `db` (kind database), with its extended code and text.
[[nodiscard]] DriverError last_error(sqlite3* db);

// A transaction on one connection: BEGIN IMMEDIATE when made (so a writer of another process
// waits at the start rather than failing half-way), ROLLBACK when dropped without `commit`.
using Transaction = sql::ScopedTransaction<Connection>;

}  // namespace agent_storage::sqlite
