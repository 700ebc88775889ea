#include "agent_crypto/error.hpp"

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_crypto::error {
namespace {

using Details = std::map<std::string, std::string>;

TEST(CryptoErrorTest, CodesHaveTheirNamesInOrder) {
  const std::vector<std::pair<CryptoErrorCode, std::string_view>> names = {
      {CryptoErrorCode::KekMissing, "KekMissing"},
      {CryptoErrorCode::KekMalformed, "KekMalformed"},
      {CryptoErrorCode::KekWrongLength, "KekWrongLength"},
      {CryptoErrorCode::EncryptFailed, "EncryptFailed"},
      {CryptoErrorCode::DecryptFailed, "DecryptFailed"},
      {CryptoErrorCode::AuthFailed, "AuthFailed"},
      {CryptoErrorCode::SerializationFailed, "SerializationFailed"},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].second);
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(code_name(names[i].first), names[i].second);
  }
}

TEST(CryptoErrorTest, NamedConstructorsFixCodeMessageAndDetails) {
  struct Case {
    std::string_view name;
    CryptoError error;
    CryptoErrorCode code;
    std::string_view message;
    Details details;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"KekMissing", CryptoError::kek_missing("QUELMO_MASTER_KEY"), CryptoErrorCode::KekMissing,
       "QUELMO_MASTER_KEY env var is not set", {}, "KekMissing: QUELMO_MASTER_KEY env var is not set"},
      {"KekMalformed", CryptoError::kek_malformed("invalid length"), CryptoErrorCode::KekMalformed,
       "KEK is not valid base64", {{"source", "invalid length"}}, "KekMalformed: KEK is not valid base64"},
      {"KekWrongLength", CryptoError::kek_wrong_length(32, 31), CryptoErrorCode::KekWrongLength,
       "KEK must decode to 32 bytes", {{"actual_bytes", "31"}}, "KekWrongLength: KEK must decode to 32 bytes"},
      {"EncryptFailed", CryptoError::encrypt_failed(), CryptoErrorCode::EncryptFailed,
       "AES-256-GCM encryption failed", {}, "EncryptFailed: AES-256-GCM encryption failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.message, c.message);
    EXPECT_EQ(c.error.details, c.details);
    EXPECT_FALSE(c.error.retryable);
    EXPECT_EQ(c.error.text(), c.text);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(CryptoErrorTest, WithDetailAddsAndReplaces) {
  CryptoError error = CryptoError::kek_malformed("first").with_detail("extra", "1").with_detail("source", "second");
  EXPECT_EQ(error.details, (Details{{"extra", "1"}, {"source", "second"}}));
}

}  // namespace
}  // namespace agent_crypto::error
