#include "agent_crypto/kek.hpp"

#include <array>
#include <cstdlib>
#include <string>

#include "agent_crypto/base64.hpp"
#include "agent_proto/json/utf8.hpp"

namespace agent_crypto::kek {
namespace {

// White space as Unicode defines it: the ASCII characters and the other code points of the
// White_Space property, in UTF-8.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    " ", "\t", "\n", "\v", "\f", "\r",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::size_t leading_space(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace

std::expected<Kek, error::CryptoError> Kek::from_env() {
  const std::string name(kMasterKeyVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !agent_proto::json::is_valid_utf8(value)) {
    return std::unexpected(error::CryptoError::kek_missing(kMasterKeyVariable));
  }
  return from_base64(value);
}

std::expected<Kek, error::CryptoError> Kek::from_base64(std::string_view text) {
  auto decoded = base64::decode(trim_white_space(text), base64::Padding::required);
  if (!decoded) return std::unexpected(error::CryptoError::kek_malformed(std::move(decoded).error()));
  // A decoded block of the wrong size is wiped when `decoded` goes out of scope.
  if (decoded->size() != kKekBytes) {
    return std::unexpected(error::CryptoError::kek_wrong_length(kKekBytes, decoded->size()));
  }
  return Kek(std::move(*decoded));
}

}  // namespace agent_crypto::kek
