#include "postgres/connection.hpp"

#include <memory>
#include <string>

#include <libpq-fe.h>

namespace agent_storage::postgres {

namespace {

// libpq ends its messages with a newline; the storage layer's texts do not.
std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

struct ResultClear {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};

struct ConninfoFree {
  void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

}  // namespace

std::expected<void, DriverError> check_url(std::string_view url) {
  char* message = nullptr;
  const std::string text(url);
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(text.c_str(), &message));
  if (!options) {
    std::string reason = message != nullptr ? trimmed(message) : "out of memory";
    PQfreemem(message);
    return std::unexpected(DriverError{DriverError::Kind::url, "postgres", 0, {}, {}, std::move(reason)});
  }
  return {};
}

void Connection::Finisher::operator()(pg_conn* connection) const noexcept { PQfinish(connection); }

Connection::~Connection() = default;

std::expected<Connection, DriverError> Connection::open(std::string_view url) {
  const std::string text(url);
  // The time-out comes first so that a "connect_timeout" in the URL, expanded later, wins.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"30", text.c_str(), nullptr};
  Connection connection(PQconnectdbParams(keywords, values, 1));
  if (!connection.connection_) {
    return std::unexpected(DriverError{DriverError::Kind::connection, "postgres", 0, {}, {}, "out of memory"});
  }
  if (PQstatus(connection.connection_.get()) != CONNECTION_OK) {
    return std::unexpected(DriverError{DriverError::Kind::connection, "postgres", 0, {}, {},
                                       trimmed(PQerrorMessage(connection.connection_.get()))});
  }
  return connection;
}

std::expected<void, DriverError> Connection::execute(std::string_view sql) {
  const std::string text(sql);
  std::unique_ptr<PGresult, ResultClear> result(PQexec(connection_.get(), text.c_str()));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    return {};
  }
  DriverError error{DriverError::Kind::database, "postgres", 0, {}, {}, trimmed(PQerrorMessage(connection_.get()))};
  if (result) {
    const char* sqlstate = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(result.get(), PG_DIAG_CONSTRAINT_NAME);
    error.sqlstate = sqlstate != nullptr ? sqlstate : "";
    error.constraint = constraint != nullptr ? constraint : "";
    error.message = trimmed(PQresultErrorMessage(result.get()));
  }
  if (PQstatus(connection_.get()) != CONNECTION_OK) {
    error.kind = DriverError::Kind::connection;
  }
  return std::unexpected(std::move(error));
}

bool Connection::ping() { return PQstatus(connection_.get()) == CONNECTION_OK && execute("SELECT 1").has_value(); }

}  // namespace agent_storage::postgres
