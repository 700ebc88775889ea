/*
 * Builds the key library's errors. Each named constructor starts from `make`, which sets only the
 * code and message, then chains `with_detail` on the temporary to add details. The text form joins
 * the code's name and the message. The JSON form comes from the record description registered here
 * for the encoding library, with the code written through the name table.
 */
#include "agent_auth/error.hpp"

#include <ostream>

#include "agent_proto/encoding/record_impl.hpp"

// One name per code, listed in the enumerator order of AuthErrorCode.
const std::array<std::string_view, 6> agent_proto::encoding::EnumTexts<agent_auth::error::AuthErrorCode>::texts{
    "HashFailed", "VerifyFailed", "AuthFailed", "ScopeInsufficient", "KeyMalformed", "CrossOrgDenied",
};

template <>
struct agent_proto::encoding::Fields<agent_auth::error::AuthError> {
  using AuthError = agent_auth::error::AuthError;
  // The order of these fields is the order in which the JSON text is written.
  static constexpr auto value = record("AuthError",
      field("code", &AuthError::code),
      field("message", &AuthError::message),
      field("details", &AuthError::details),
      field("retryable", &AuthError::retryable));
};

// The single instantiation that the header's extern template declaration refers to.
template struct agent_proto::encoding::RecordCodec<agent_auth::error::AuthError,
                                                  agent_proto::encoding::Access::write_only>;

namespace agent_auth::error {
namespace {

// Details start empty and retryable keeps its member default of false.
AuthError make(AuthErrorCode code, std::string message) {
  AuthError error;
  error.code = code;
  error.message = std::move(message);
  return error;
}

}  // namespace

std::string_view code_name(AuthErrorCode code) { return agent_proto::encoding::text_of(code); }

// Callable only on an rvalue, so the named constructors chain it on a temporary and move the error
// out without a copy.
AuthError AuthError::with_detail(std::string key, std::string value) && {
  details.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

// Details are left out: key_wrong_length(64, 3) reads "KeyMalformed: api key has wrong length".
std::string AuthError::text() const {
  std::string out(code_name(code));
  out.append(": ").append(message);
  return out;
}

AuthError AuthError::key_missing_prefix() { return make(AuthErrorCode::KeyMalformed, "api key missing quelmo_ prefix"); }

AuthError AuthError::key_wrong_length(std::size_t expected, std::size_t actual) {
  return make(AuthErrorCode::KeyMalformed, "api key has wrong length")
      .with_detail("expected", std::to_string(expected))
      .with_detail("actual", std::to_string(actual));
}

AuthError AuthError::key_tail_not_hex() { return make(AuthErrorCode::KeyMalformed, "api key tail must be lowercase hex"); }

AuthError AuthError::hash_parameters_invalid(std::string source) {
  return make(AuthErrorCode::HashFailed, "argon2id parameter construction failed")
      .with_detail("source", std::move(source));
}

AuthError AuthError::hashing_failed(std::string source) {
  return make(AuthErrorCode::HashFailed, "argon2id hashing failed").with_detail("source", std::move(source));
}

AuthError AuthError::stored_hash_malformed(std::string source) {
  return make(AuthErrorCode::VerifyFailed, "stored hash is malformed").with_detail("source", std::move(source));
}

std::ostream& operator<<(std::ostream& out, const AuthError& error) { return out << error.text(); }

}  // namespace agent_auth::error
