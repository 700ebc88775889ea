#pragma once

// Envelope encryption of stored credentials: each credential is encrypted with AES-256-GCM
// under a fresh random 32-byte data key, and the data key is encrypted with AES-256-GCM under
// the master key. Neither encryption binds associated data. The storage layer keeps the four
// byte lists as they are. Opening an envelope is deliberately absent: sealed credentials are
// written and replaced, never read back in clear.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "agent_crypto/error.hpp"
#include "agent_crypto/kek.hpp"

namespace agent_crypto::envelope {

// The length of each AES-256-GCM nonce.
inline constexpr std::size_t kNonceBytes = 12;
// The length of the authentication tag that closes each ciphertext.
inline constexpr std::size_t kTagBytes = 16;
// The length of a data key (and of any AES-256 key).
inline constexpr std::size_t kKeyBytes = 32;

// The outcome of one encryption: the nonce drawn for it and the ciphertext followed by its tag.
struct Encrypted {
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
};

// Encrypts `plaintext` with AES-256-GCM under `key`, with a fresh 12-byte nonce from the
// operating system's random source and no associated data. Returns the nonce and the ciphertext
// followed by the 16-byte tag (plaintext length + 16 bytes). Errors: EncryptFailed "AES-256-GCM
// encryption failed" (no details) when the random source or the cipher fails. Borrows both
// spans for the call only; stateless and thread-safe.
[[nodiscard]] std::expected<Encrypted, error::CryptoError> encrypt_with_key(std::span<const std::uint8_t, kKeyBytes> key,
                                                                           std::span<const std::uint8_t> plaintext);

struct Envelope {
  // Nonce of the credential's encryption (12 bytes).
  std::vector<std::uint8_t> nonce;
  // The credential under the data key, then its tag (credential length + 16 bytes).
  std::vector<std::uint8_t> ciphertext;
  // Nonce of the data key's encryption (12 bytes).
  std::vector<std::uint8_t> wrapped_dek_nonce;
  // The 32-byte data key under the master key, then its tag (48 bytes).
  std::vector<std::uint8_t> wrapped_dek;

  // Seals `plaintext` under a new random data key and wraps that key under `kek`; every call
  // draws a new data key and new nonces, so two seals of one credential share nothing. The data
  // key is wiped before returning, on success and on failure. Errors: EncryptFailed "AES-256-GCM
  // encryption failed" from either encryption or from the random source. Borrows its arguments
  // for the call only; stateless and thread-safe.
  [[nodiscard]] static std::expected<Envelope, error::CryptoError> seal(std::span<const std::uint8_t> plaintext,
                                                                        const kek::Kek& kek);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace agent_crypto::envelope
