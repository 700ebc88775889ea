#pragma once

// An API key in clear: "quelmo_" followed by 64 lowercase hexadecimal digits (71 characters),
// the digits of a generated key encoding 32 random bytes. The text is held in a `Secret`, so it
// is wiped when the key is dropped and prints as a placeholder. Keys are stored only as an
// argon2id hash beside their 12-character lookup prefix; this type neither hashes nor stores.

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "agent_auth/error.hpp"
#include "agent_crypto/secret.hpp"

namespace agent_auth::key {

// The product prefix of every key.
inline constexpr std::string_view kKeyPrefix = "quelmo_";
// The number of hexadecimal digits after the prefix.
inline constexpr std::size_t kKeyDigits = 64;
// The number of characters after the prefix that form the lookup prefix.
inline constexpr std::size_t kLookupPrefixLength = 12;

class ApiKeyPlaintext {
 public:
  // A new key from 32 bytes of the operating system's random source. Never fails: when that
  // source cannot be read the process is ended, since no key may be issued from anything
  // weaker. Thread-safe.
  [[nodiscard]] static ApiKeyPlaintext generate();

  // The key written in `text`, which the key takes over: the caller's string is wiped and left
  // empty whether the text is accepted or not. Checks in this order, each failure KeyMalformed:
  // the first 7 bytes are not exactly "quelmo_" → "api key missing quelmo_ prefix"; the rest is
  // not 64 bytes → "api key has wrong length" with details "expected" "64" and "actual" (its byte
  // length); a byte of the rest is not "0"-"9" or "a"-"f" → "api key tail must be lowercase
  // hex". No message or detail holds any of the text. Pure; thread-safe.
  [[nodiscard]] static std::expected<ApiKeyPlaintext, error::AuthError> from_plaintext(std::string&& text);

  ApiKeyPlaintext(ApiKeyPlaintext&&) noexcept = default;
  ApiKeyPlaintext& operator=(ApiKeyPlaintext&&) noexcept = default;
  ApiKeyPlaintext(const ApiKeyPlaintext&) = delete;
  ApiKeyPlaintext& operator=(const ApiKeyPlaintext&) = delete;

  // The 12 characters after "quelmo_", as a new text (stored in clear beside the hash).
  [[nodiscard]] std::string lookup_prefix() const;

  // A copy of the whole 71-character key, to show a newly issued key to the operator once. The
  // copy is an ordinary string: the caller wipes it (agent_crypto::secret::wipe) when done.
  [[nodiscard]] std::string expose() const;

  // The key's wrapped text, for hashing and verification without a copy in clear.
  [[nodiscard]] const agent_crypto::secret::Secret& secret() const noexcept { return text_; }

 private:
  explicit ApiKeyPlaintext(agent_crypto::secret::Secret text) noexcept : text_(std::move(text)) {}

  agent_crypto::secret::Secret text_;
};

// Writes "[REDACTED]", never the key.
std::ostream& operator<<(std::ostream& out, const ApiKeyPlaintext& key);

}  // namespace agent_auth::key
