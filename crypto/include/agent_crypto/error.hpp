#pragma once

// The error of the credential-sealing library: a code, a message, text details and a retryable
// flag that this library always leaves false. Callers report it (the operator commands end with
// it, the storage layer keeps it as the source of its own error); it never carries key material,
// sealed bytes or a credential, in its message or in its details.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

namespace agent_crypto::error {

// The closed set of sealing failures. Retrying never helps: each one is a fault of the master
// key as configured or of the cryptographic library.
enum class CryptoErrorCode : std::uint8_t {
  // The master-key variable is not set (or not valid UTF-8). Set it and run again.
  KekMissing,
  // The master-key value is not canonical standard base64.
  KekMalformed,
  // The master-key value decodes to something other than 32 bytes.
  KekWrongLength,
  // AES-256-GCM encryption, or the random source it needs, failed.
  EncryptFailed,
  // Reserved for opening an envelope, which the system never does.
  DecryptFailed,
  // Reserved for a failed authentication tag on opening.
  AuthFailed,
  // Reserved for a malformed stored envelope.
  SerializationFailed,
};

// The code's name as written in the text form: "KekMissing", "KekMalformed", ...
[[nodiscard]] std::string_view code_name(CryptoErrorCode code);

struct CryptoError {
  CryptoErrorCode code = CryptoErrorCode::EncryptFailed;
  std::string message;
  std::map<std::string, std::string> details;
  bool retryable = false;

  // The error with the detail `key` set to `value`; a value already under that key is replaced.
  [[nodiscard]] CryptoError with_detail(std::string key, std::string value) &&;

  // "{code name}: {message}", e.g. "KekMissing: QUELMO_MASTER_KEY env var is not set".
  [[nodiscard]] std::string text() const;

  // ---- Named constructors: each fixes the code, the wording and the detail keys.

  // KekMissing "{variable} env var is not set"; no details.
  static CryptoError kek_missing(std::string_view variable);
  // KekMalformed "KEK is not valid base64"; detail "source" = the decoder's description.
  static CryptoError kek_malformed(std::string source);
  // KekWrongLength "KEK must decode to 32 bytes"; detail "actual_bytes" = the decoded length.
  static CryptoError kek_wrong_length(std::size_t expected_bytes, std::size_t actual_bytes);
  // EncryptFailed "AES-256-GCM encryption failed"; no details.
  static CryptoError encrypt_failed();

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// Writes the text form.
std::ostream& operator<<(std::ostream& out, const CryptoError& error);

}  // namespace agent_crypto::error
