#pragma once

// The master key (key-encryption key): 32 bytes, an AES-256 key, that seal the data key of
// every stored credential. The operator supplies it in "QUELMO_MASTER_KEY" as standard base64;
// the system keeps no master key of its own. Its bytes live in a heap block of their own that
// is wiped when the key is dropped; the key is move-only and has no printed form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "agent_crypto/error.hpp"
#include "agent_crypto/wiped_block.hpp"

namespace agent_crypto::kek {

// The environment variable that holds the master key.
inline constexpr std::string_view kMasterKeyVariable = "QUELMO_MASTER_KEY";
// The length of the master key in bytes.
inline constexpr std::size_t kKekBytes = 32;

class Kek {
 public:
  // The key in "QUELMO_MASTER_KEY", decoded as `from_base64` does. Errors: KekMissing
  // "QUELMO_MASTER_KEY env var is not set" (no details) when the variable is unset or its value
  // is not valid UTF-8; otherwise the errors of `from_base64`. Reads the process environment,
  // so it must not race with a change of it.
  [[nodiscard]] static std::expected<Kek, error::CryptoError> from_env();

  // The key written in `text`: white space (ASCII and Unicode) at both ends is ignored, the rest
  // must be canonical standard base64 of exactly 32 bytes. Errors: KekMalformed "KEK is not
  // valid base64" with detail "source" (the decoder's description, which names an offset and
  // never a character); KekWrongLength "KEK must decode to 32 bytes" with detail "actual_bytes"
  // (a blank text gives "0"). Every decoded byte is wiped before returning. Pure; thread-safe.
  [[nodiscard]] static std::expected<Kek, error::CryptoError> from_base64(std::string_view text);

  Kek(Kek&&) noexcept = default;
  Kek& operator=(Kek&&) noexcept = default;
  Kek(const Kek&) = delete;
  Kek& operator=(const Kek&) = delete;

  // The 32 key bytes; valid while the key lives and is not moved from.
  [[nodiscard]] std::span<const std::uint8_t, kKekBytes> bytes() const noexcept {
    return block_.bytes().first<kKekBytes>();
  }

 private:
  explicit Kek(secret::WipedBlock block) noexcept : block_(std::move(block)) {}

  secret::WipedBlock block_;
};

}  // namespace agent_crypto::kek
