// HMAC-SHA256 against the published vectors of RFC 4231, and the check of a presented code.

#include "agent_crypto/mac.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_crypto::mac {
namespace {

TEST(HmacSha256Test, MatchesTheRfc4231Vectors) {
  struct Case {
    std::string name;
    std::string key;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"ShortKey", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"TwentyByteKey", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"KeyLongerThanABlock", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"EmptyKeyAndMessage", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.code);
  }
}

TEST(HmacSha256Test, APresentedCodeMatchesOnlyWhenItIsExactlyTheCode) {
  const auto code = hmac_sha256("secret", "body");
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(hmac_sha256_matches("secret", "body", *code));
  EXPECT_FALSE(hmac_sha256_matches("secret", "body!", *code));
  EXPECT_FALSE(hmac_sha256_matches("Secret", "body", *code));
  HmacSha256 flipped = *code;
  flipped[31] ^= 0x01;
  EXPECT_FALSE(hmac_sha256_matches("secret", "body", flipped));
  EXPECT_FALSE(hmac_sha256_matches("secret", "body", std::span<const std::uint8_t>(code->data(), 31)));
  EXPECT_FALSE(hmac_sha256_matches("secret", "body", std::span<const std::uint8_t>()));
}

}  // namespace
}  // namespace agent_crypto::mac
