/*
 * Table-driven tests of `base64::decode`. Canonical texts in both padding modes must decode to the
 * expected bytes. Every non-canonical form must fail with its exact error text. An encoder written
 * inside the test produces text covering all 256 byte values, which must decode back to them.
 */
#include "agent_crypto/base64.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_crypto::base64 {
namespace {

// Copies the decoded bytes into a string so that `EXPECT_EQ` can compare them with the expected
// text.
std::string as_text(const secret::WipedBlock& block) {
  return {reinterpret_cast<const char*>(block.bytes().data()), block.size()};
}

struct Good {
  std::string_view name;
  std::string_view text;
  Padding padding;
  std::string_view decoded;
};

TEST(Base64Test, DecodesCanonicalText) {
  // For example, "PlusAndSlash": "+" is 62 and "/" is 63, giving bits 111110 111111 111110 111111,
  // which regroup into the bytes 0xfb 0xff 0xbf.
  const std::vector<Good> cases = {
      {"EmptyPadded", "", Padding::required, ""},
      {"EmptyUnpadded", "", Padding::forbidden, ""},
      {"OneBytePadded", "Zg==", Padding::required, "f"},
      {"TwoBytesPadded", "Zm8=", Padding::required, "fo"},
      {"ThreeBytesPadded", "Zm9v", Padding::required, "foo"},
      {"SixBytesPadded", "Zm9vYmFy", Padding::required, "foobar"},
      {"FiveBytesPadded", "Zm9vYmE=", Padding::required, "fooba"},
      {"OneByteUnpadded", "Zg", Padding::forbidden, "f"},
      {"TwoBytesUnpadded", "Zm8", Padding::forbidden, "fo"},
      {"FourBytesUnpadded", "Zm9vYg", Padding::forbidden, "foob"},
      {"PlusAndSlash", "+/+/", Padding::required, "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    // `SCOPED_TRACE` names the failing case in the assertion output, since all cases share one
    // test.
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.text, c.padding);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(as_text(*decoded), c.decoded);
  }
}

struct Bad {
  std::string_view name;
  std::string_view text;
  Padding padding;
  std::string_view error;
};

TEST(Base64Test, RefusesEveryNonCanonicalForm) {
  // Traces: "Z===" keeps "Z=" after at most two "=" are stripped, so the "=" at offset 1 is
  // misplaced. "Zh==": "h" is 33, and 33 & 0x0F = 1, a spare bit at offset 1. "Zm9=": "9" is 61,
  // and 61 & 0x03 = 1, at offset 2. "Zm9vY" without padding leaves a one-character last group.
  const std::vector<Bad> cases = {
      {"PaddingMissing", "Zm8", Padding::required, "invalid length"},
      {"LengthNotMultipleOfFour", "Zm9vY", Padding::required, "invalid length"},
      {"SingleCharacterGroup", "Zm9vY", Padding::forbidden, "invalid length"},
      {"ThreePaddingCharacters", "Z===", Padding::required, "invalid padding at offset 1"},
      {"OnlyPadding", "====", Padding::required, "invalid padding at offset 0"},
      {"PaddingInside", "Zg==Zm8=", Padding::required, "invalid padding at offset 2"},
      {"PaddingWhenForbidden", "Zg==", Padding::forbidden, "invalid padding at offset 2"},
      {"UrlSafeMinus", "-_8=", Padding::required, "invalid character at offset 0"},
      {"UrlSafeUnderscore", "ab_c", Padding::required, "invalid character at offset 2"},
      {"InnerBlank", "Zm 9", Padding::required, "invalid character at offset 2"},
      {"InnerNewline", "Zm9v\nQ", Padding::forbidden, "invalid character at offset 4"},
      {"NonAscii", "Zm\xC3\xA9", Padding::required, "invalid character at offset 2"},
      {"SpareBitsAfterOneByte", "Zh==", Padding::required, "non-zero trailing bits at offset 1"},
      {"SpareBitsAfterTwoBytes", "Zm9=", Padding::required, "non-zero trailing bits at offset 2"},
      {"SpareBitsUnpadded", "Zh", Padding::forbidden, "non-zero trailing bits at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.text, c.padding);
    // `ASSERT_FALSE` stops a case that decoded, so `error()` is never read on a value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Base64Test, DecodesEveryByteValue) {
  // "AAECAw...": the 256 byte values 0..255 in order, in standard base64.
  std::string all;
  // 256 bytes make 85 full groups plus one byte, so the text is 344 characters ending in "==".
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // The encoding is done here, separately from the decoder's table, so that a mistake in the table
  // cannot cancel itself out.
  for (std::size_t i = 0; i < all.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(all[i]);
    // Missing bytes count as zero, so the spare bits of the last character are zero, as `decode`
    // requires.
    const auto b1 = i + 1 < all.size() ? static_cast<unsigned char>(all[i + 1]) : 0u;
    const auto b2 = i + 2 < all.size() ? static_cast<unsigned char>(all[i + 2]) : 0u;
    text.push_back(alphabet[b0 >> 2]);
    text.push_back(alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    // For the last group, i = 255, so both i + 1 and i + 2 reach 256 and the group closes with two
    // "=".
    text.push_back(i + 1 < all.size() ? alphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=');
    text.push_back(i + 2 < all.size() ? alphabet[b2 & 63] : '=');
  }
  auto decoded = decode(text, Padding::required);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(as_text(*decoded), all);
}

}  // namespace
}  // namespace agent_crypto::base64
