#include "agent_crypto/kek.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_crypto::kek {
namespace {

using error::CryptoErrorCode;
using Details = std::map<std::string, std::string>;

// Bytes 0..31 in standard base64, and the same bytes with the URL-safe alphabet.
constexpr std::string_view kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kUrlSafeKeyText = "-_ECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// 31 bytes.
constexpr std::string_view kShortKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";

void expect_key_bytes(const Kek& kek) {
  for (std::size_t i = 0; i < kKekBytes; ++i) EXPECT_EQ(kek.bytes()[i], i) << "byte " << i;
}

TEST(KekTest, DecodesTheKeyWithWhiteSpaceAroundIt) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Plain", std::string(kKeyText)},
      {"TrailingNewline", std::string(kKeyText) + "\n"},
      {"CarriageReturnNewline", std::string(kKeyText) + "\r\n"},
      {"BlanksAndTabsAround", " \t" + std::string(kKeyText) + "  "},
      {"UnicodeSpacesAround", "\xC2\xA0" + std::string(kKeyText) + "\xE3\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kek = Kek::from_base64(c.text);
    ASSERT_TRUE(kek.has_value()) << kek.error();
    expect_key_bytes(*kek);
  }
}

TEST(KekTest, RefusesMalformedOrWrongLengthKeys) {
  struct Case {
    std::string_view name;
    std::string text;
    CryptoErrorCode code;
    std::string_view message;
    Details details;
  };
  const std::vector<Case> cases = {
      {"PaddingMissing", std::string(kKeyText.substr(0, 43)), CryptoErrorCode::KekMalformed,
       "KEK is not valid base64", {{"source", "invalid length"}}},
      {"UrlSafeAlphabet", std::string(kUrlSafeKeyText), CryptoErrorCode::KekMalformed, "KEK is not valid base64",
       {{"source", "invalid character at offset 0"}}},
      {"InnerNewline", std::string(kKeyText.substr(0, 20)) + "\n" + std::string(kKeyText.substr(20)),
       CryptoErrorCode::KekMalformed, "KEK is not valid base64", {{"source", "invalid length"}}},
      {"SpareBitsSet", std::string(kKeyText.substr(0, 42)) + "9=", CryptoErrorCode::KekMalformed,
       "KEK is not valid base64", {{"source", "non-zero trailing bits at offset 42"}}},
      {"ThirtyOneBytes", std::string(kShortKeyText), CryptoErrorCode::KekWrongLength, "KEK must decode to 32 bytes",
       {{"actual_bytes", "31"}}},
      {"ThirtyThreeBytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", CryptoErrorCode::KekWrongLength,
       "KEK must decode to 32 bytes", {{"actual_bytes", "33"}}},
      {"Empty", "", CryptoErrorCode::KekWrongLength, "KEK must decode to 32 bytes", {{"actual_bytes", "0"}}},
      {"Blank", " \n\t ", CryptoErrorCode::KekWrongLength, "KEK must decode to 32 bytes", {{"actual_bytes", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kek = Kek::from_base64(c.text);
    ASSERT_FALSE(kek.has_value());
    EXPECT_EQ(kek.error().code, c.code);
    EXPECT_EQ(kek.error().message, c.message);
    EXPECT_EQ(kek.error().details, c.details);
    EXPECT_FALSE(kek.error().retryable);
  }
}

// Sets or unsets the master-key variable for one test and puts the earlier value back.
class MasterKeyVariable {
 public:
  explicit MasterKeyVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value) {
      ::setenv(kName, value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~MasterKeyVariable() {
    if (saved_) {
      ::setenv(kName, saved_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  MasterKeyVariable(const MasterKeyVariable&) = delete;
  MasterKeyVariable& operator=(const MasterKeyVariable&) = delete;

 private:
  static constexpr const char* kName = "QUELMO_MASTER_KEY";
  std::optional<std::string> saved_;
};

TEST(KekTest, ReadsTheKeyFromTheEnvironment) {
  const MasterKeyVariable variable(std::string(kKeyText) + "\n");
  auto kek = Kek::from_env();
  ASSERT_TRUE(kek.has_value()) << kek.error();
  expect_key_bytes(*kek);
}

TEST(KekTest, EnvironmentFailuresReportTheirCode) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    CryptoErrorCode code;
    std::string_view message;
    Details details;
  };
  const std::vector<Case> cases = {
      {"Unset", std::nullopt, CryptoErrorCode::KekMissing, "QUELMO_MASTER_KEY env var is not set", {}},
      {"NotUtf8", std::string(kKeyText) + "\xFF", CryptoErrorCode::KekMissing,
       "QUELMO_MASTER_KEY env var is not set", {}},
      {"Empty", "", CryptoErrorCode::KekWrongLength, "KEK must decode to 32 bytes", {{"actual_bytes", "0"}}},
      {"Malformed", "not a key!!!", CryptoErrorCode::KekMalformed, "KEK is not valid base64",
       {{"source", "invalid character at offset 3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MasterKeyVariable variable(c.value);
    auto kek = Kek::from_env();
    ASSERT_FALSE(kek.has_value());
    EXPECT_EQ(kek.error().code, c.code);
    EXPECT_EQ(kek.error().message, c.message);
    EXPECT_EQ(kek.error().details, c.details);
  }
}

}  // namespace
}  // namespace agent_crypto::kek
