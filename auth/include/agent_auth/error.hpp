#pragma once

// The error of the API-key library: a code, a message, text details and a retryable flag that
// this library always leaves false. The runtime turns authentication outcomes into its own
// errors; this value reaches operators through the start command and the administrator
// commands, in its text form or, under a detail "underlying", in its JSON form. It never
// carries a key, in its message or in its details.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "agent_proto/encoding/record.hpp"
#include "agent_proto/encoding/unit_enum.hpp"

namespace agent_auth::error {

// The closed set of key-library failures, in this order. None is retryable: repeating the call
// with the same input gives the same outcome.
enum class AuthErrorCode : std::uint8_t {
  // The argon2id cost is invalid, or argon2id hashing itself failed (memory, random source).
  HashFailed,
  // A stored hash is not a PHC string, so no key can ever be checked against it.
  VerifyFailed,
  // Reserved for the runtime's authentication layer.
  AuthFailed,
  // Reserved for the runtime's authorisation layer.
  ScopeInsufficient,
  // A presented key does not have the form of an issued key.
  KeyMalformed,
  // Reserved for the runtime's organisation checks.
  CrossOrgDenied,
};

// The code's name: "HashFailed", "VerifyFailed", ...
[[nodiscard]] std::string_view code_name(AuthErrorCode code);

struct AuthError {
  AuthErrorCode code = AuthErrorCode::HashFailed;
  std::string message;
  std::map<std::string, std::string> details;
  bool retryable = false;

  // The error with the detail `key` set to `value`; a value already under that key is replaced.
  [[nodiscard]] AuthError with_detail(std::string key, std::string value) &&;

  // "{code name}: {message}", e.g. "KeyMalformed: api key missing quelmo_ prefix".
  [[nodiscard]] std::string text() const;

  // ---- Named constructors: each fixes the code, the wording and the detail keys.

  // KeyMalformed "api key missing quelmo_ prefix"; no details.
  static AuthError key_missing_prefix();
  // KeyMalformed "api key has wrong length"; details "expected" and "actual" (decimal).
  static AuthError key_wrong_length(std::size_t expected, std::size_t actual);
  // KeyMalformed "api key tail must be lowercase hex"; no details.
  static AuthError key_tail_not_hex();
  // HashFailed "argon2id parameter construction failed"; detail "source".
  static AuthError hash_parameters_invalid(std::string source);
  // HashFailed "argon2id hashing failed"; detail "source".
  static AuthError hashing_failed(std::string source);
  // VerifyFailed "stored hash is malformed"; detail "source" (the PHC parser's description).
  static AuthError stored_hash_malformed(std::string source);

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// Writes the text form.
std::ostream& operator<<(std::ostream& out, const AuthError& error);

}  // namespace agent_auth::error

// The code is written as its name ("KeyMalformed").
template <>
struct agent_proto::encoding::EnumTexts<agent_auth::error::AuthErrorCode> {
  static const std::array<std::string_view, 6> texts;
};

// The JSON form: {"code", "message", "details" (an object of texts, always written),
// "retryable"}, in that order when written to text. Written only; never read back.
template <>
struct agent_proto::encoding::Codec<agent_auth::error::AuthError>
    : agent_proto::encoding::RecordCodec<agent_auth::error::AuthError, agent_proto::encoding::Access::write_only> {};
extern template struct agent_proto::encoding::RecordCodec<agent_auth::error::AuthError,
                                                         agent_proto::encoding::Access::write_only>;
