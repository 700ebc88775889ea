#pragma once

// A thin RAII layer over libpq: one connection (finished when dropped), opened from a database
// URL with a 30 s connect time-out unless the URL sets its own. Statements that bind nothing
// run through `execute`; failures carry the server's SQLSTATE and constraint name. A
// connection is used by one thread at a time (the pool hands it out to one caller at a time).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sql/driver_error.hpp"

struct pg_conn;

namespace agent_storage::postgres {

using sql::DriverError;

// Checks `url` with libpq's connection-string parser without connecting. Errors (kind url):
// the parser's message.
[[nodiscard]] std::expected<void, DriverError> check_url(std::string_view url);

class Connection {
 public:
  // Opens a connection to `url`. Errors (kind connection): libpq's message.
  [[nodiscard]] static std::expected<Connection, DriverError> open(std::string_view url);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  // Runs `sql`, which binds nothing and may hold several statements.
  [[nodiscard]] std::expected<void, DriverError> execute(std::string_view sql);
  // True when the connection is up and answers a trivial query.
  [[nodiscard]] bool ping();

 private:
  struct Finisher {
    void operator()(pg_conn* connection) const noexcept;
  };
  explicit Connection(pg_conn* connection) : connection_(connection) {}

  std::unique_ptr<pg_conn, Finisher> connection_;
};

}  // namespace agent_storage::postgres
