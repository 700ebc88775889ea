/*
 * Builds the master key. `from_env` reads QUELMO_MASTER_KEY and hands the value to `from_base64`,
 * which trims white space, decodes strictly padded base64 and keeps the block only if it holds
 * exactly 32 bytes.
 */
#include "agent_crypto/kek.hpp"

#include <cstdlib>
#include <string>

#include "agent_crypto/base64.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_crypto::kek {

std::expected<Kek, error::CryptoError> Kek::from_env() {
  const std::string name(kMasterKeyVariable);
  const char* value = std::getenv(name.c_str());
  // A value that is not valid UTF-8 is reported with the same KekMissing error as an unset
  // variable.
  if (value == nullptr || !agent_proto::text::is_valid_utf8(value)) {
    return std::unexpected(error::CryptoError::kek_missing(kMasterKeyVariable));
  }
  return from_base64(value);
}

std::expected<Kek, error::CryptoError> Kek::from_base64(std::string_view text) {
  // A valid key is 44 characters ending in one "=": 32 bytes make ten full 3-byte groups plus a
  // 2-byte remainder.
  auto decoded = base64::decode(agent_proto::text::trim_white_space(text), base64::Padding::required);
  if (!decoded) return std::unexpected(error::CryptoError::kek_malformed(std::move(decoded).error()));
  // A decoded block of the wrong size is wiped when `decoded` goes out of scope.
  if (decoded->size() != kKekBytes) {
    return std::unexpected(error::CryptoError::kek_wrong_length(kKekBytes, decoded->size()));
  }
  // The decoded block moves into the key, so its bytes stay in that one wiped allocation.
  return Kek(std::move(*decoded));
}

}  // namespace agent_crypto::kek
