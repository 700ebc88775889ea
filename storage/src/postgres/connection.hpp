#pragma once

// A thin RAII layer over libpq: one connection (finished when dropped), opened from a database
// URL with a 30 s connect time-out and TCP keepalives (a server the network cuts off is noticed
// within about a minute) unless the URL sets its own, and the results of its statements
// (cleared when dropped). Values are bound by position ("$1", "$2", ...) with the
// PostgreSQL type of their column, never spliced into SQL text, and travel in binary form both
// ways; columns are read by name with the exact type of the schema, so reading a BIGINT column
// as an INTEGER, or a TEXT column as a number, is an error rather than a silent conversion.
// Failures carry the server's SQLSTATE and constraint name. A connection is used by one thread
// at a time (the pool hands it out to one caller at a time).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/driver_error.hpp"
#include "sql/transaction.hpp"

struct pg_conn;
struct pg_result;

namespace agent_storage::postgres {

using sql::DriverError;

// Bytes as BYTEA holds them.
using Bytes = std::vector<std::uint8_t>;

// One bound value and the type it is bound with: NULL (its type taken from the statement),
// BIGINT, DOUBLE PRECISION, BOOLEAN, TEXT or BYTEA.
using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string, Bytes>;

// Checks `url` with libpq's connection-string parser without connecting. Errors (kind url):
// the parser's message.
[[nodiscard]] std::expected<void, DriverError> check_url(std::string_view url);

class Result;

// One row of a `Result`, valid while the result lives. Column reads by name; errors (kind
// column): an unknown name ("no column found for name: {}"), NULL in a required column
// ("unexpected null for column {}"), or a column of another type than the one asked for
// ("mismatched types; column {} holds {}, {} was asked for").
class Row {
 public:
  Row(const Result& result, int index) : result_(&result), index_(index) {}

  [[nodiscard]] std::expected<std::string, DriverError> text(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<std::string>, DriverError> optional_text(std::string_view column) const;
  // An INTEGER (32-bit) column.
  [[nodiscard]] std::expected<std::int32_t, DriverError> int32(std::string_view column) const;
  // A BIGINT column.
  [[nodiscard]] std::expected<std::int64_t, DriverError> int64(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, DriverError> optional_int64(std::string_view column) const;
  // A DOUBLE PRECISION column.
  [[nodiscard]] std::expected<double, DriverError> real(std::string_view column) const;
  [[nodiscard]] std::expected<std::optional<double>, DriverError> optional_real(std::string_view column) const;
  [[nodiscard]] std::expected<bool, DriverError> boolean(std::string_view column) const;
  // A BYTEA column.
  [[nodiscard]] std::expected<Bytes, DriverError> blob(std::string_view column) const;

 private:
  // The raw binary value of `column` when it has type `oid`; none when it is NULL and
  // `allow_null`.
  [[nodiscard]] std::expected<std::optional<std::string_view>, DriverError> raw(std::string_view column,
                                                                                 unsigned oid, bool allow_null) const;

  const Result* result_;
  int index_;
};

// The rows a statement returned, or the count of rows it changed.
class Result {
 public:
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;
  ~Result();

  [[nodiscard]] int rows() const noexcept;
  [[nodiscard]] Row row(int index) const { return Row(*this, index); }
  // The number of rows an INSERT, UPDATE or DELETE changed (0 for other statements).
  [[nodiscard]] std::int64_t affected() const noexcept;

 private:
  friend class Connection;
  friend class Row;
  struct Clearer {
    void operator()(pg_result* result) const noexcept;
  };
  explicit Result(pg_result* result) : result_(result) {}

  std::unique_ptr<pg_result, Clearer> result_;
};

class Connection {
 public:
  // The statement that begins a transaction.
  static constexpr std::string_view kBeginStatement = "BEGIN";

  // Opens a connection to `url`. Unless the URL gives its own, the connection parameters are
  // "connect_timeout" 30 (seconds), "keepalives" 1, "keepalives_idle" 30, "keepalives_interval"
  // 10 (seconds), "keepalives_count" 3 and "tcp_user_timeout" 60000 (milliseconds): a lost
  // server fails the statement waiting on it with kind connection. Errors (kind connection):
  // libpq's message, the URL's password hidden. Blocks for the connection.
  [[nodiscard]] static std::expected<Connection, DriverError> open(std::string_view url);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Runs `sql`, which binds nothing and may hold several statements.
  [[nodiscard]] std::expected<void, DriverError> execute_script(std::string_view sql);
  // Runs one statement with `values` bound to "$1", "$2", ... in order; yields its rows.
  // Errors (kind database, or connection when the connection is lost): the server's primary
  // message with its SQLSTATE and, for a constraint failure, the constraint's name.
  [[nodiscard]] std::expected<Result, DriverError> query(std::string_view sql, const std::vector<Value>& values);
  // `query` for a statement whose rows are not read; yields the number of rows it changed.
  [[nodiscard]] std::expected<std::int64_t, DriverError> execute(std::string_view sql,
                                                                 const std::vector<Value>& values);
  // True when the connection is up, outside any transaction, and answers a trivial query.
  [[nodiscard]] bool ping();
  // True when the driver has seen the connection end (the server closed it, or it broke);
  // asks the server nothing.
  [[nodiscard]] bool is_lost() const noexcept;
  // The value of the connection parameter `keyword` ("keepalives_idle", "host", ...) the
  // connection was opened with; none when the parameter is unset or libpq knows no such
  // keyword. Asks the server nothing.
  [[nodiscard]] std::optional<std::string> parameter(std::string_view keyword) const;

 private:
  struct Finisher {
    void operator()(pg_conn* connection) const noexcept;
  };
  explicit Connection(pg_conn* connection) : connection_(connection) {}

  // The error of a failed `result` (which may be null).
  [[nodiscard]] DriverError failure(const pg_result* result) const;

  std::unique_ptr<pg_conn, Finisher> connection_;
};

// A transaction on one connection: BEGIN when made, ROLLBACK when dropped without `commit`.
using Transaction = sql::ScopedTransaction<Connection>;

}  // namespace agent_storage::postgres
