/*
 * Lets callers bind typed values and read typed columns over libpq without any text conversion on
 * either side. encode turns each Value into a binary parameter tagged with its type Oid, and query
 * hands these to PQexecParams, asking for binary results. Row::raw checks a column's name,
 * nullness, type and format before the typed readers decode its big-endian bytes. Result and
 * Connection own their libpq handles through unique_ptr deleters, and a Row keeps only a pointer
 * to its Result, so a Row must not outlive it. Statement failures pass through
 * Connection::failure, and messages that may quote the URL have its secrets redacted.
 */
#include "postgres/connection.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "agent_log/dispatch.hpp"
#include "agent_storage/url_redaction.hpp"

namespace agent_storage::postgres {

namespace {

// The target under which server notices are logged; log_notice asks whether it is enabled before
// doing any string work.
constexpr std::string_view kConnectionLogTarget = "agent_storage::postgres";

// The type identifiers of the built-in types the stores use.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
// raw compares PQftype against these exact identifiers, so a column of any type not listed here
// fails as mismatched instead of being decoded.
constexpr Oid kFloat8Oid = 701;

// Values travel in binary form: integers and floats big-endian.
constexpr int kBinary = 1;

// libpq ends its messages with a newline; the storage layer's texts do not.
std::string trimmed(const char* text) {
  // A null message becomes the empty string, so callers never build a std::string from a null
  // pointer.
  std::string out = text != nullptr ? text : "";
  // Only trailing newlines and spaces are removed, and leading ones are kept; for example, "could
  // not connect\n" becomes "could not connect".
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// The server's notices (such as what a DROP ... CASCADE removed) go to the debug log rather than
// to standard error.
void log_notice(void* /*unused*/, const char* message) {
  // Returning early when debug is off avoids trimming and copying every notice for nothing.
  if (!agent_log::enabled(agent_log::Level::debug, kConnectionLogTarget)) return;
  agent_log::debug(kConnectionLogTarget, "postgres notice", {{"notice", trimmed(message)}});
}

// Deleter for the option arrays from PQconninfoParse and PQconninfo, which must be released with
// PQconninfoFree and not with delete.
struct ConninfoFree {
  void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};

// Names used only in error messages; an Oid outside the list reads as its number, so 1000 becomes
// "type 1000".
std::string type_name(Oid oid) {
  switch (oid) {
    case kBoolOid: return "BOOLEAN";
    case kByteaOid: return "BYTEA";
    case kInt8Oid: return "BIGINT";
    case kInt4Oid: return "INTEGER";
    case kTextOid: return "TEXT";
    case kFloat8Oid: return "DOUBLE PRECISION";
    default: return fmt::format("type {}", oid);
  }
}

// Column errors carry only the kind, the driver name and the message; the other fields are zero or
// empty.
DriverError column_error(std::string message) {
  return DriverError{DriverError::Kind::column, "postgres", 0, {}, {}, std::move(message)};
}

// Writes the most significant byte first: shift starts at 24 for a 4-byte type, so 0x01020304
// appends 01 02 03 04.
template <typename Unsigned>
void append_big_endian(std::string& out, Unsigned value) {
  for (int shift = static_cast<int>(sizeof(Unsigned) * 8) - 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// The inverse of append_big_endian: each byte is shifted in from the right, so 00 00 01 00 gives
// 256. The length is not checked here; callers check the size first.
template <typename Unsigned>
Unsigned read_big_endian(std::string_view bytes) {
  Unsigned value = 0;
  for (const char byte : bytes) {
    value = static_cast<Unsigned>((value << 8) | static_cast<unsigned char>(byte));
  }
  return value;
}

// The binary form of one bound value, and its type (0 lets the server take it from the
// statement, which is what a NULL needs).
struct Encoded {
  Oid type = 0;
  std::string bytes;
  // A flag of its own is needed because an empty bytes string is a valid non-NULL value, such as
  // an empty TEXT.
  bool is_null = false;
};

// Chooses the Oid from the variant's alternative. The signed integer is cast to unsigned before
// shifting, so -1 becomes eight 0xFF bytes, and the double is bit_cast so its IEEE bits travel
// unchanged.
Encoded encode(const Value& value) {
  Encoded out;
  if (std::holds_alternative<std::monostate>(value)) {
    out.is_null = true;
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    out.type = kInt8Oid;
    append_big_endian(out.bytes, static_cast<std::uint64_t>(*integer));
  } else if (const auto* real = std::get_if<double>(&value)) {
    out.type = kFloat8Oid;
    append_big_endian(out.bytes, std::bit_cast<std::uint64_t>(*real));
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out.type = kBoolOid;
    // BOOLEAN's binary form is one byte, 1 or 0.
    out.bytes.push_back(*flag ? 1 : 0);
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    out.type = kTextOid;
    // Text is sent as its raw bytes, and the length passed alongside means no terminator is
    // needed.
    out.bytes = *text;
  } else {
    // Reached for the last alternative only; a new alternative added to Value would make this
    // std::get throw.
    const auto& bytes = std::get<Bytes>(value);
    out.type = kByteaOid;
    out.bytes.assign(bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace

// Only parses the URL and never contacts a server, so it is a cheap check to run before open.
std::expected<void, DriverError> check_url(std::string_view url) {
  char* message = nullptr;
  const std::string text(url);
  // The unique_ptr frees the parsed options on every return path; only whether parsing succeeded
  // is used.
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(text.c_str(), &message));
  if (!options) {
    // The parser quotes what it could not read, which may be the password or the whole URL.
    std::string reason = message != nullptr ? redact_database_url_secrets(trimmed(message), url) : "out of memory";
    // Freed only after the message has been copied and redacted into reason.
    PQfreemem(message);
    return std::unexpected(DriverError{DriverError::Kind::url, "postgres", 0, {}, {}, std::move(reason)});
  }
  return {};
}

// ---- Row

std::expected<std::optional<std::string_view>, DriverError> Row::raw(std::string_view column, unsigned oid,
                                                                      bool allow_null) const {
  // The Row reaches its result through the Result it points to, and index_ picks the row; the
  // Result must still be alive.
  const PGresult* result = result_->result_.get();
  const std::string name(column);
  // The name is wrapped in double quotes because PQfnumber folds unquoted names to lower case;
  // quoting makes the lookup match the name exactly.
  const int index = PQfnumber(result, ("\"" + name + "\"").c_str());
  if (index < 0) {
    return std::unexpected(column_error(fmt::format("no column found for name: {}", column)));
  }
  // NULL is checked before the type, so a NULL in a column of another type reads as none for an
  // optional reader instead of failing as a mismatch.
  if (PQgetisnull(result, index_, index) != 0) {
    if (allow_null) {
      return std::optional<std::string_view>();
    }
    return std::unexpected(column_error(fmt::format("unexpected null for column {}", column)));
  }
  const Oid held = PQftype(result, index);
  // The format must be binary as well, because every reader decodes raw bytes and would misread
  // the text form.
  if (held != oid || PQfformat(result, index) != kBinary) {
    return std::unexpected(column_error(fmt::format("mismatched types; column {} holds {}, {} was asked for", column,
                                                    type_name(held), type_name(oid))));
  }
  // The view points into the PGresult's memory; every reader copies out of it before returning.
  return std::optional<std::string_view>(std::string_view(
      PQgetvalue(result, index_, index), static_cast<std::size_t>(PQgetlength(result, index_, index))));
}

std::expected<std::string, DriverError> Row::text(std::string_view column) const {
  auto value = raw(column, kTextOid, false);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  return std::string(**value);
}

std::expected<std::optional<std::string>, DriverError> Row::optional_text(std::string_view column) const {
  auto value = raw(column, kTextOid, true);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  return *value ? std::optional<std::string>(std::string(**value)) : std::nullopt;
}

// Unlike int64, this rejects NULL inside raw.
std::expected<std::int32_t, DriverError> Row::int32(std::string_view column) const {
  auto value = raw(column, kInt4Oid, false);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  // The size check keeps read_big_endian from silently reading a value of the wrong width.
  if ((*value)->size() != 4) {
    return std::unexpected(
        column_error(fmt::format("column {} holds {} bytes, not an INTEGER", column, (*value)->size())));
  }
  // Casting from unsigned gives two's complement, so bytes FF FF FF FE read as -2.
  return static_cast<std::int32_t>(read_big_endian<std::uint32_t>(**value));
}

// Built on optional_int64, so a NULL passes raw and is rejected here with the same message raw
// would give.
std::expected<std::int64_t, DriverError> Row::int64(std::string_view column) const {
  auto value = optional_int64(column);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  if (!*value) {
    return std::unexpected(column_error(fmt::format("unexpected null for column {}", column)));
  }
  return **value;
}

std::expected<std::optional<std::int64_t>, DriverError> Row::optional_int64(std::string_view column) const {
  auto value = raw(column, kInt8Oid, true);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  if (!*value) {
    return std::optional<std::int64_t>();
  }
  if ((*value)->size() != 8) {
    return std::unexpected(
        column_error(fmt::format("column {} holds {} bytes, not a BIGINT", column, (*value)->size())));
  }
  return std::optional<std::int64_t>(static_cast<std::int64_t>(read_big_endian<std::uint64_t>(**value)));
}

std::expected<double, DriverError> Row::real(std::string_view column) const {
  auto value = optional_real(column);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  if (!*value) {
    return std::unexpected(column_error(fmt::format("unexpected null for column {}", column)));
  }
  return **value;
}

std::expected<std::optional<double>, DriverError> Row::optional_real(std::string_view column) const {
  auto value = raw(column, kFloat8Oid, true);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  if (!*value) {
    return std::optional<double>();
  }
  if ((*value)->size() != 8) {
    return std::unexpected(
        column_error(fmt::format("column {} holds {} bytes, not a DOUBLE PRECISION", column, (*value)->size())));
  }
  // bit_cast turns the eight bytes back into the exact double that was stored.
  return std::optional<double>(std::bit_cast<double>(read_big_endian<std::uint64_t>(**value)));
}

std::expected<bool, DriverError> Row::boolean(std::string_view column) const {
  auto value = raw(column, kBoolOid, false);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  if ((*value)->size() != 1) {
    return std::unexpected(
        column_error(fmt::format("column {} holds {} bytes, not a BOOLEAN", column, (*value)->size())));
  }
  // Any nonzero byte reads as true.
  return (**value)[0] != 0;
}

std::expected<Bytes, DriverError> Row::blob(std::string_view column) const {
  auto value = raw(column, kByteaOid, false);
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  // BYTEA's binary form is the bytes themselves, copied out of the result here.
  return Bytes((*value)->begin(), (*value)->end());
}

// ---- Result

void Result::Clearer::operator()(pg_result* result) const noexcept { PQclear(result); }

// Defined here, where Clearer's operator is defined, so the header needs no libpq declarations.
Result::~Result() = default;

int Result::rows() const noexcept { return PQntuples(result_.get()); }

// PQcmdTuples yields an empty string for statements that report no count, and the loop then
// returns 0; otherwise digits are read until the first non-digit, so "42" gives 42.
std::int64_t Result::affected() const noexcept {
  const char* count = PQcmdTuples(result_.get());
  std::int64_t n = 0;
  for (const char* c = count; c != nullptr && *c >= '0' && *c <= '9'; ++c) {
    n = n * 10 + (*c - '0');
  }
  return n;
}

// ---- Connection

void Connection::Finisher::operator()(pg_conn* connection) const noexcept { PQfinish(connection); }

Connection::~Connection() = default;

// The third argument of PQconnectdbParams, 1, expands the "dbname" value as a whole connection
// string or URL.
std::expected<Connection, DriverError> Connection::open(std::string_view url) {
  const std::string text(url);
  // The time-out and the keepalives come first, so that the URL's own values of them, expanded
  // later from "dbname", win. A connection idle for 30 s is probed every 10 s and dropped after
  // 3 unanswered probes; data left unacknowledged for 60 s drops it too. A server cut off by the
  // network is noticed within about a minute, and the statement waiting on it fails.
  const char* keywords[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
  const char* values[] = {"30", "1", "30", "10", "3", "60000", text.c_str(), nullptr};
  // The Connection takes ownership before any check, so a failed attempt is still finished by
  // Finisher when the error is returned.
  Connection connection(PQconnectdbParams(keywords, values, 1));
  if (!connection.connection_) {
    return std::unexpected(DriverError{DriverError::Kind::connection, "postgres", 0, {}, {}, "out of memory"});
  }
  // The message may quote the URL, so it is redacted the same way check_url redacts parse errors.
  if (PQstatus(connection.connection_.get()) != CONNECTION_OK) {
    return std::unexpected(
        DriverError{DriverError::Kind::connection, "postgres", 0, {}, {},
                    redact_database_url_secrets(trimmed(PQerrorMessage(connection.connection_.get())), url)});
  }
  // Installed only after a successful connection, so notices reach the debug log instead of
  // standard error.
  PQsetNoticeProcessor(connection.connection_.get(), log_notice, nullptr);
  return connection;
}

// Starts from the connection's last error message; when a result exists, its SQLSTATE and
// constraint fill the error, and its primary message, without libpq's prefix, replaces the text.
DriverError Connection::failure(const pg_result* result) const {
  DriverError error{DriverError::Kind::database, "postgres", 0, {}, {}, trimmed(PQerrorMessage(connection_.get()))};
  if (result != nullptr) {
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    error.sqlstate = sqlstate != nullptr ? sqlstate : "";
    error.constraint = constraint != nullptr ? constraint : "";
    if (primary != nullptr) {
      error.message = trimmed(primary);
    }
  }
  // Checked after the statement, so one that failed because the link dropped reports kind
  // connection and not database.
  if (PQstatus(connection_.get()) != CONNECTION_OK) {
    error.kind = DriverError::Kind::connection;
  }
  return error;
}

std::expected<void, DriverError> Connection::execute_script(std::string_view sql) {
  const std::string text(sql);
  // A null result is treated as a fatal error, and failure then falls back to the connection's
  // message.
  Result result(PQexec(connection_.get(), text.c_str()));
  const ExecStatusType status = result.result_ ? PQresultStatus(result.result_.get()) : PGRES_FATAL_ERROR;
  // An empty script is accepted as success here, unlike query.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    return {};
  }
  return std::unexpected(failure(result.result_.get()));
}

std::expected<Result, DriverError> Connection::query(std::string_view sql, const std::vector<Value>& values) {
  // The pointers built below point into these strings, so encoded must not change between the
  // second loop and PQexecParams.
  std::vector<Encoded> encoded;
  encoded.reserve(values.size());
  for (const auto& value : values) {
    encoded.push_back(encode(value));
  }
  std::vector<Oid> types;
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const auto& value : encoded) {
    types.push_back(value.type);
    // A null pointer marks SQL NULL; its length of 0 is ignored.
    pointers.push_back(value.is_null ? nullptr : value.bytes.data());
    lengths.push_back(static_cast<int>(value.bytes.size()));
    formats.push_back(kBinary);
  }
  const std::string text(sql);
  // The last argument asks for every result column in binary, which raw requires.
  Result result(PQexecParams(connection_.get(), text.c_str(), static_cast<int>(encoded.size()), types.data(),
                             pointers.data(), lengths.data(), formats.data(), kBinary));
  const ExecStatusType status = result.result_ ? PQresultStatus(result.result_.get()) : PGRES_FATAL_ERROR;
  // PGRES_EMPTY_QUERY is not accepted here, so empty SQL fails with the database kind.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    return result;
  }
  return std::unexpected(failure(result.result_.get()));
}

std::expected<std::int64_t, DriverError> Connection::execute(std::string_view sql, const std::vector<Value>& values) {
  auto result = query(sql, values);
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  // Only the changed-row count is kept; the Result is cleared when it goes out of scope.
  return result->affected();
}

std::optional<std::string> Connection::parameter(std::string_view keyword) const {
  // PQconninfo describes the parameters of this live connection, and the loop stops at the entry
  // whose keyword is null.
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfo(connection_.get()));
  for (const PQconninfoOption* option = options.get(); option != nullptr && option->keyword != nullptr; ++option) {
    if (keyword == option->keyword) {
      // A known keyword whose value is unset gives none, the same as an unknown keyword.
      return option->val != nullptr ? std::optional<std::string>(option->val) : std::nullopt;
    }
  }
  return std::nullopt;
}

bool Connection::is_lost() const noexcept { return PQstatus(connection_.get()) != CONNECTION_OK; }

// The checks short-circuit, so "SELECT 1" is sent only on a connection that is up and idle; one
// that is inside a transaction or lost gives false without a round trip.
bool Connection::ping() {
  return PQstatus(connection_.get()) == CONNECTION_OK && PQtransactionStatus(connection_.get()) == PQTRANS_IDLE &&
         execute_script("SELECT 1").has_value();
}

}  // namespace agent_storage::postgres
