#pragma once

// The one error value of the storage layer. Every storage operation, and every step of opening
// a store, returns its result or a `StorageError`: a closed code, a short fixed message, the
// values that identify the failing request as text details, whether repeating the call may
// help, and the underlying failure. Callers outside the storage layer read the code and the
// message and turn them into their own errors; this file knows nothing of theirs.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agent_storage::error {

// The closed set of storage failures, in this order.
enum class StorageErrorCode : std::uint8_t {
  // A database URL that cannot be parsed. Fix the URL; retrying never helps.
  InvalidUrl,
  // A database URL whose scheme names no backend. Fix the URL.
  UnsupportedBackend,
  // The pool could not open its first connection. Retrying may help (the server may come up).
  ConnectFailed,
  // The migration runner failed: a changed or unknown migration, a half-applied version, or a
  // failing statement. Needs an operator; retrying does not help.
  MigrationFailed,
  // The database driver failed a statement, a fetch, a column read, a transaction or the wait
  // for a connection. The only code that can be retryable: it is, unless the database refused
  // a write for breaking an integrity constraint of the schema (NOT NULL, CHECK, a foreign key,
  // a unique key not reported as Conflict), which fails the same way when repeated.
  QueryFailed,
  // An operation that must find its row found none.
  NotFound,
  // A unique key is already taken, or a request breaks a rule of the data.
  Conflict,
  // Stored data does not fit the model (unknown enumeration text, a time that is not RFC 3339,
  // JSON that cannot be encoded or decoded, a missing row that must exist, a credential that
  // cannot be sealed).
  InvariantViolation,
};

// The code's text form: the enumerator's name ("InvalidUrl" ... "InvariantViolation").
[[nodiscard]] std::string_view code_name(StorageErrorCode code) noexcept;

// The underlying failure kept by a `StorageError`: what reported it ("sqlite", "postgres",
// "json", "timestamp", "url", "migrator", "crypto", "pool"), its own text, and its own cause.
// An immutable value; shared between threads freely.
struct ErrorSource {
  std::string kind;
  std::string message;
  std::shared_ptr<const ErrorSource> cause;

  // "{kind}: {message}", then ": " and the cause's text for each cause in turn.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ErrorSource& a, const ErrorSource& b);
};

struct StorageError {
  StorageErrorCode code = StorageErrorCode::QueryFailed;
  // A short fixed sentence without a final full stop; never holds request values.
  std::string message;
  // The values that identify the failing request, under fixed keys, in ascending key order.
  std::map<std::string, std::string> details;
  // True only for failures of the database driver itself that a retry may cure: a failed
  // statement, a lost connection, a wait for a connection that timed out. False for a write
  // that breaks an integrity constraint.
  bool retryable = false;
  std::optional<ErrorSource> source;

  // An error with this code and message: no details, not retryable, no source.
  StorageError(StorageErrorCode error_code, std::string error_message)
      : code(error_code), message(std::move(error_message)) {}

  // The error with `key` set to `value`; a value already under `key` is replaced. Both texts
  // are copied. Chains: `StorageError(...).with_detail("a", x).with_detail("b", y)`.
  [[nodiscard]] StorageError with_detail(std::string_view key, std::string_view value) &&;
  // The error with `source` as its underlying failure; an earlier source is discarded.
  [[nodiscard]] StorageError with_source(ErrorSource error_source) &&;
  // The error with `retryable` set to `value`.
  [[nodiscard]] StorageError with_retryable(bool value) &&;

  // Text form: "{code name}: {message}" ("NotFound: org not found for rename"). Details,
  // retryable and source are not part of it.
  [[nodiscard]] std::string text() const;
  // Diagnostic form for logs: StorageError { code: NotFound, message: "…", details: {"id":
  // "…"}, retryable: false, source: None } (a source as Some("{its text}")).
  [[nodiscard]] std::string diagnostic() const;

  // ---- The recurring errors that every backend builds the same way.

  // QueryFailed "sqlite query failed" or "postgres query failed" (by `backend`, "sqlite" or
  // "postgres"), retryable, no details, `driver_error` as source. The backends mark the error
  // of a write that breaks an integrity constraint not retryable (`with_retryable(false)`).
  [[nodiscard]] static StorageError query_failed(std::string_view backend, ErrorSource driver_error);
  // InvariantViolation "JSON encode/decode failed", no details, `json_error` as source.
  [[nodiscard]] static StorageError json_failed(ErrorSource json_error);
  // InvariantViolation "timestamp column is not RFC3339", detail "value" = the stored text,
  // the parser's error as source.
  [[nodiscard]] static StorageError timestamp_failed(std::string_view stored, std::string_view parse_error);

  friend bool operator==(const StorageError& a, const StorageError& b);
};

// Writes the text form.
std::ostream& operator<<(std::ostream& out, const StorageError& error);

}  // namespace agent_storage::error
