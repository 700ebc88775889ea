/*
 * Builds and renders the library's error values. `make` sets the code and message, and each named
 * constructor adds its fixed wording and, through `with_detail`, its detail keys. `text()` and
 * `operator<<` render the error as "{code name}: {message}" using `kCodeNames`.
 */
#include "agent_crypto/error.hpp"

#include <array>
#include <ostream>

namespace agent_crypto::error {
namespace {

// `code_name` indexes this array by the enum's numeric value, so the order must match
// CryptoErrorCode's declaration order: seven names for seven codes.
constexpr std::array<std::string_view, 7> kCodeNames{
    "KekMissing", "KekMalformed", "KekWrongLength", "EncryptFailed",
    "DecryptFailed", "AuthFailed", "SerializationFailed",
};

CryptoError make(CryptoErrorCode code, std::string message) {
  CryptoError error;
  error.code = code;
  error.message = std::move(message);
  return error;
}

}  // namespace

std::string_view code_name(CryptoErrorCode code) { return kCodeNames[static_cast<std::size_t>(code)]; }

// Because it is rvalue-qualified, it chains on a freshly built error, as `kek_malformed` does, and
// moves the error out rather than copying it.
CryptoError CryptoError::with_detail(std::string key, std::string value) && {
  details.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

std::string CryptoError::text() const {
  std::string out(code_name(code));
  out.append(": ").append(message);
  return out;
}

CryptoError CryptoError::kek_missing(std::string_view variable) {
  std::string message(variable);
  message.append(" env var is not set");
  return make(CryptoErrorCode::KekMissing, std::move(message));
}

CryptoError CryptoError::kek_malformed(std::string source) {
  return make(CryptoErrorCode::KekMalformed, "KEK is not valid base64").with_detail("source", std::move(source));
}

CryptoError CryptoError::kek_wrong_length(std::size_t expected_bytes, std::size_t actual_bytes) {
  // For example, `kek_wrong_length(32, 16)` gives "KEK must decode to 32 bytes" with detail
  // "actual_bytes" = "16".
  std::string message = "KEK must decode to " + std::to_string(expected_bytes) + " bytes";
  return make(CryptoErrorCode::KekWrongLength, std::move(message))
      .with_detail("actual_bytes", std::to_string(actual_bytes));
}

CryptoError CryptoError::encrypt_failed() {
  return make(CryptoErrorCode::EncryptFailed, "AES-256-GCM encryption failed");
}

std::ostream& operator<<(std::ostream& out, const CryptoError& error) { return out << error.text(); }

}  // namespace agent_crypto::error
