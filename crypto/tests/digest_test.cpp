#include "agent_crypto/digest.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_crypto::digest {
namespace {

std::string hex(const Sha256& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

// The FIPS 180-2 examples, and a text with a NUL byte inside, which must count.
TEST(DigestTest, Sha256OfKnownTexts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"InnerNul", std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto digest = sha256(c.text);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(hex(*digest), c.expected);
  }
}

}  // namespace
}  // namespace agent_crypto::digest
