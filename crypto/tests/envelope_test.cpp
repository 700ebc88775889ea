#include "agent_crypto/envelope.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace agent_crypto::envelope {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

kek::Kek test_kek() {
  auto kek = kek::Kek::from_base64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_TRUE(kek.has_value());
  return std::move(*kek);
}

// Opens an AES-256-GCM ciphertext (tag last, no associated data) with OpenSSL itself, the way a
// reader of the stored envelope would; nothing when the tag does not match.
std::optional<Bytes> gcm_open(std::span<const std::uint8_t> key, const Bytes& nonce, const Bytes& sealed) {
  if (key.size() != kKeyBytes || sealed.size() < kTagBytes) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::size_t length = sealed.size() - kTagBytes;
  Bytes plain(length + 16);
  int produced = 0;
  int final_bytes = 0;
  Bytes tag(sealed.end() - kTagBytes, sealed.end());
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(context.get(), plain.data(), &produced, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), plain.data() + produced, &final_bytes) != 1) {
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(produced + final_bytes));
  return plain;
}

TEST(EnvelopeTest, FieldsHaveTheirFixedSizes) {
  const kek::Kek kek = test_kek();
  for (const std::size_t length : {0u, 1u, 15u, 16u, 100u, 4096u}) {
    SCOPED_TRACE(length);
    const Bytes credential(length, 0x5A);
    auto envelope = Envelope::seal(credential, kek);
    ASSERT_TRUE(envelope.has_value()) << envelope.error();
    EXPECT_EQ(envelope->nonce.size(), kNonceBytes);
    EXPECT_EQ(envelope->ciphertext.size(), length + kTagBytes);
    EXPECT_EQ(envelope->wrapped_dek_nonce.size(), kNonceBytes);
    EXPECT_EQ(envelope->wrapped_dek.size(), 48u);
  }
}

TEST(EnvelopeTest, TwoSealsOfOneCredentialDifferInEveryField) {
  const kek::Kek kek = test_kek();
  const Bytes credential = bytes_of("sk-test-credential");
  auto first = Envelope::seal(credential, kek);
  auto second = Envelope::seal(credential, kek);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_NE(first->wrapped_dek_nonce, second->wrapped_dek_nonce);
  EXPECT_NE(first->wrapped_dek, second->wrapped_dek);
}

TEST(EnvelopeTest, OpenSslUnwrapsTheDataKeyAndOpensTheCredential) {
  const kek::Kek kek = test_kek();
  struct Case {
    std::string_view name;
    Bytes credential;
  };
  const std::vector<Case> cases = {
      {"Empty", {}},
      {"ApiKey", bytes_of("sk-ant-0123456789abcdef")},
      {"BinaryWithZeros", Bytes{0, 1, 0, 255, 0}},
      {"Long", Bytes(10000, 0xC3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = Envelope::seal(c.credential, kek);
    ASSERT_TRUE(envelope.has_value());
    auto data_key = gcm_open(kek.bytes(), envelope->wrapped_dek_nonce, envelope->wrapped_dek);
    ASSERT_TRUE(data_key.has_value());
    ASSERT_EQ(data_key->size(), kKeyBytes);
    auto credential = gcm_open(*data_key, envelope->nonce, envelope->ciphertext);
    ASSERT_TRUE(credential.has_value());
    EXPECT_EQ(*credential, c.credential);
    // The credential is not readable under the master key itself, nor after a changed byte.
    EXPECT_FALSE(gcm_open(kek.bytes(), envelope->nonce, envelope->ciphertext).has_value());
    Bytes tampered = envelope->ciphertext;
    tampered.front() ^= 1;
    EXPECT_FALSE(gcm_open(*data_key, envelope->nonce, tampered).has_value());
  }
}

TEST(EnvelopeTest, EncryptWithKeyProducesNonceAndTaggedCiphertext) {
  const kek::Kek kek = test_kek();
  const Bytes plain = bytes_of("hello");
  auto first = encrypt_with_key(kek.bytes(), plain);
  auto second = encrypt_with_key(kek.bytes(), plain);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->nonce.size(), kNonceBytes);
  EXPECT_EQ(first->ciphertext.size(), plain.size() + kTagBytes);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_EQ(gcm_open(kek.bytes(), first->nonce, first->ciphertext), plain);
  EXPECT_EQ(gcm_open(kek.bytes(), second->nonce, second->ciphertext), plain);
}

}  // namespace
}  // namespace agent_crypto::envelope
