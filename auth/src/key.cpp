/*
 * Makes and checks clear-text API keys. `generate` draws 32 random bytes into a wiped buffer and
 * writes each byte as two lowercase digits after the prefix. `from_plaintext` moves the caller's
 * text into a Secret before checking the prefix, then the length, then the digits. The accessors
 * read back out of that Secret.
 */
#include "agent_auth/key.hpp"

#include <array>
#include <cstdlib>
#include <ostream>

#include "agent_crypto/random.hpp"
#include "agent_crypto/wiped_block.hpp"

namespace agent_auth::key {
namespace {

// Two hex digits per byte, so 64 digits need 32 bytes.
constexpr std::size_t kRandomBytes = kKeyDigits / 2;

// Uppercase digits are refused, so an "A" in the tail fails.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

ApiKeyPlaintext ApiKeyPlaintext::generate() {
  constexpr std::string_view kDigits = "0123456789abcdef";
  agent_crypto::secret::WipedBlock random(kRandomBytes);
  // A key drawn from anything but the system's source could be guessed: stop instead.
  if (!agent_crypto::random::fill(random.bytes())) std::abort();
  std::string text;
  text.reserve(kKeyPrefix.size() + kKeyDigits);
  text.append(kKeyPrefix);
  for (const std::uint8_t byte : random.bytes()) {
    // High nibble first: byte 0xA7 gives "a", then "7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return ApiKeyPlaintext(agent_crypto::secret::Secret::from_string(std::move(text)));
}

std::expected<ApiKeyPlaintext, error::AuthError> ApiKeyPlaintext::from_plaintext(std::string&& text) {
  // Taken over first, so the caller's text is wiped on every outcome.
  auto secret = agent_crypto::secret::Secret::from_string(std::move(text));
  const std::string_view view = secret.expose();
  if (!view.starts_with(kKeyPrefix)) return std::unexpected(error::AuthError::key_missing_prefix());
  const std::string_view tail = view.substr(kKeyPrefix.size());
  // "quelmo_abc" leaves a 3-byte tail, reported as expected "64", actual "3".
  if (tail.size() != kKeyDigits) return std::unexpected(error::AuthError::key_wrong_length(kKeyDigits, tail.size()));
  for (const char c : tail) {
    if (!is_lower_hex(c)) return std::unexpected(error::AuthError::key_tail_not_hex());
  }
  return ApiKeyPlaintext(std::move(secret));
}

std::string ApiKeyPlaintext::lookup_prefix() const {
  const std::string_view view = text_.expose();
  // Only a moved-from key is shorter; it has no prefix.
  if (view.size() < kKeyPrefix.size() + kLookupPrefixLength) return {};
  // Bytes 7 to 18 of the key, which are its first 12 hex digits.
  return std::string(view.substr(kKeyPrefix.size(), kLookupPrefixLength));
}

std::string ApiKeyPlaintext::expose() const { return std::string(text_.expose()); }

// Delegates to the Secret's own printing, so the key text is not written.
std::ostream& operator<<(std::ostream& out, const ApiKeyPlaintext& key) { return out << key.secret(); }

}  // namespace agent_auth::key
