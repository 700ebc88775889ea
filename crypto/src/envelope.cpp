/*
 * Seals credentials with AES-256-GCM through OpenSSL's EVP interface. `gcm_encrypt` runs the
 * cipher for one key, nonce and plaintext. `encrypt_with_key` draws the nonce, sizes the output
 * and turns any fault into EncryptFailed. `Envelope::seal` calls it twice: first to encrypt the
 * credential under a fresh data key, then to encrypt that data key under the master key. No state
 * outlives a call; every buffer is either owned by the call or borrowed for it.
 */
#include "agent_crypto/envelope.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "agent_crypto/random.hpp"
#include "agent_crypto/wiped_block.hpp"

namespace agent_crypto::envelope {
namespace {

// Deleter for the cipher context, so that every early `return false` in `gcm_encrypt` still frees
// it.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Runs the AES-256-GCM encryption itself into `out`, sized plaintext + tag; false on any fault
// of the cipher. EVP takes int lengths, so the plaintext is fed in pieces of at most INT_MAX.
bool gcm_encrypt(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t> nonce,
                 std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  const CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  // The cipher is chosen first with no key or nonce, because the nonce length must be set between
  // choosing the cipher and loading the nonce.
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    return false;
  }
  if (EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return false;

  std::size_t written = 0;
  while (written < plaintext.size()) {
    // Pieces are at most INT_MAX bytes long, so each cast to int below stays in range. For
    // example, 3,000,000,000 bytes go in as 2,147,483,647 bytes and then 852,516,353 bytes.
    const std::size_t piece = std::min<std::size_t>(plaintext.size() - written, INT_MAX);
    int produced = 0;
    if (EVP_EncryptUpdate(context.get(), out.data() + written, &produced, plaintext.data() + written,
                          static_cast<int>(piece)) != 1) {
      return false;
    }
    // GCM is a stream mode: every byte fed in comes straight out.
    if (static_cast<std::size_t>(produced) != piece) return false;
    written += piece;
  }
  int final_bytes = 0;
  // GCM's final step emits no bytes, so the tag can start right at `out.data() + written`. If it
  // emitted any, they would collide with the tag.
  if (EVP_EncryptFinal_ex(context.get(), out.data() + written, &final_bytes) != 1 || final_bytes != 0) return false;
  // The tag fills the last 16 bytes of `out`, which the caller sized to the plaintext length +
  // kTagBytes.
  return EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                             out.data() + written) == 1;
}

}  // namespace

std::expected<Encrypted, error::CryptoError> encrypt_with_key(std::span<const std::uint8_t, kKeyBytes> key,
                                                              std::span<const std::uint8_t> plaintext) {
  Encrypted result;
  result.nonce.resize(kNonceBytes);
  // The random source's description is dropped, so the error carries no details.
  if (!random::fill(result.nonce)) return std::unexpected(error::CryptoError::encrypt_failed());
  // Keeps `plaintext.size() + kTagBytes` from wrapping around or passing `max_size`; without this
  // check, the resize below could throw instead of returning an error.
  if (plaintext.size() > result.ciphertext.max_size() - kTagBytes) {
    return std::unexpected(error::CryptoError::encrypt_failed());
  }
  // A 20-byte credential, for example, gives 36 bytes: 20 of ciphertext, then the 16-byte tag.
  result.ciphertext.resize(plaintext.size() + kTagBytes);
  if (!gcm_encrypt(key, result.nonce, plaintext, result.ciphertext)) {
    return std::unexpected(error::CryptoError::encrypt_failed());
  }
  return result;
}

std::expected<Envelope, error::CryptoError> Envelope::seal(std::span<const std::uint8_t> plaintext,
                                                           const kek::Kek& kek) {
  // The data key lives in a wiped block, so it is erased on every path out of this function.
  secret::WipedBlock data_key(kKeyBytes);
  // On a fill failure, `fill` has already zeroed the block, and the block's destructor wipes it
  // again.
  if (!random::fill(data_key.bytes())) return std::unexpected(error::CryptoError::encrypt_failed());
  // `as_const` selects the const `bytes()` overload. `first<kKeyBytes>` then gives the
  // fixed-extent span that `encrypt_with_key` needs as its key.
  const std::span<const std::uint8_t, kKeyBytes> dek = std::as_const(data_key).bytes().first<kKeyBytes>();

  auto sealed = encrypt_with_key(dek, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed).error());
  // The data key itself becomes the plaintext here, so `wrapped->ciphertext` is 32 + 16 = 48
  // bytes.
  auto wrapped = encrypt_with_key(kek.bytes(), dek);
  if (!wrapped) return std::unexpected(std::move(wrapped).error());

  Envelope envelope;
  envelope.nonce = std::move(sealed->nonce);
  envelope.ciphertext = std::move(sealed->ciphertext);
  envelope.wrapped_dek_nonce = std::move(wrapped->nonce);
  envelope.wrapped_dek = std::move(wrapped->ciphertext);
  return envelope;
}

}  // namespace agent_crypto::envelope
