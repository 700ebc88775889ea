#include "agent_crypto/digest.hpp"

#include <openssl/evp.h>

namespace agent_crypto::digest {

namespace {

// The default provider's SHA-256, fetched once: an implicit fetch on every digest costs more
// than digesting a short key. Null when the fetch fails; the implicit one is used then.
const EVP_MD* fetched_sha256() noexcept {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched;
}

}  // namespace

std::optional<Sha256> sha256(std::string_view text) noexcept {
  Sha256 digest{};
  unsigned int length = 0;
  const EVP_MD* method = fetched_sha256();
  if (method == nullptr) method = EVP_sha256();
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, method, nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace agent_crypto::digest
