#include "agent_storage/error.hpp"

#include <array>
#include <ostream>
#include <utility>

#include <fmt/format.h>

namespace agent_storage::error {

namespace {

constexpr std::array<std::string_view, 8> kCodeNames = {
    "InvalidUrl", "UnsupportedBackend", "ConnectFailed", "MigrationFailed",
    "QueryFailed", "NotFound", "Conflict", "InvariantViolation",
};

// A text in double quotes with backslashes, quotes and control characters escaped, as the
// diagnostic form writes every text.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view code_name(StorageErrorCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : std::string_view("InvariantViolation");
}

std::string ErrorSource::text() const {
  std::string out = kind.empty() ? message : kind + ": " + message;
  for (const ErrorSource* next = cause.get(); next != nullptr; next = next->cause.get()) {
    out += ": ";
    out += next->kind.empty() ? next->message : next->kind + ": " + next->message;
  }
  return out;
}

bool operator==(const ErrorSource& a, const ErrorSource& b) {
  if (a.kind != b.kind || a.message != b.message) {
    return false;
  }
  if (!a.cause || !b.cause) {
    return !a.cause && !b.cause;
  }
  return *a.cause == *b.cause;
}

StorageError StorageError::with_detail(std::string_view key, std::string_view value) && {
  details.insert_or_assign(std::string(key), std::string(value));
  return std::move(*this);
}

StorageError StorageError::with_source(ErrorSource error_source) && {
  source = std::move(error_source);
  return std::move(*this);
}

StorageError StorageError::with_retryable(bool value) && {
  retryable = value;
  return std::move(*this);
}

std::string StorageError::text() const { return fmt::format("{}: {}", code_name(code), message); }

std::string StorageError::diagnostic() const {
  std::string details_text = "{";
  bool first = true;
  for (const auto& [key, value] : details) {
    details_text += first ? "" : ", ";
    details_text += quote_text(key) + ": " + quote_text(value);
    first = false;
  }
  details_text += "}";
  const std::string source_text = source ? "Some(" + quote_text(source->text()) + ")" : "None";
  return fmt::format("StorageError {{ code: {}, message: {}, details: {}, retryable: {}, source: {} }}",
                     code_name(code), quote_text(message), details_text, retryable, source_text);
}

StorageError StorageError::query_failed(std::string_view backend, ErrorSource driver_error) {
  std::string message = backend == "postgres" ? "postgres query failed" : "sqlite query failed";
  return StorageError(StorageErrorCode::QueryFailed, std::move(message))
      .with_source(std::move(driver_error))
      .with_retryable(true);
}

StorageError StorageError::json_failed(ErrorSource json_error) {
  return StorageError(StorageErrorCode::InvariantViolation, "JSON encode/decode failed").with_source(std::move(json_error));
}

StorageError StorageError::timestamp_failed(std::string_view stored, std::string_view parse_error) {
  return StorageError(StorageErrorCode::InvariantViolation, "timestamp column is not RFC3339")
      .with_detail("value", stored)
      .with_source(ErrorSource{"timestamp", std::string(parse_error), nullptr});
}

bool operator==(const StorageError& a, const StorageError& b) {
  return a.code == b.code && a.message == b.message && a.details == b.details && a.retryable == b.retryable &&
         a.source == b.source;
}

std::ostream& operator<<(std::ostream& out, const StorageError& error) { return out << error.text(); }

}  // namespace agent_storage::error
