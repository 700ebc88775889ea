/*
 * Covers API-key plaintext handling. A key is `quelmo_` followed by exactly 64 lowercase hex
 * characters, and its lookup prefix is the first 12 characters after `quelmo_`. Malformed text is
 * rejected with a KeyMalformed error chosen by check order: prefix, then byte length, then hex.
 * The given text is zeroed whatever the outcome, generated keys must parse back, and printed forms
 * show only `[REDACTED]`.
 */
#include "agent_auth/key.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace agent_auth::key {
namespace {

using error::AuthErrorCode;
using Details = std::map<std::string, std::string>;

const std::string kTail = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKey = "quelmo_" + kTail;

TEST(ApiKeyPlaintextTest, AcceptsAWellFormedKey) {
  auto key = ApiKeyPlaintext::from_plaintext(std::string(kKey));
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->expose(), kKey);
  // 7 prefix characters plus 64 tail characters give 71.
  EXPECT_EQ(key->expose().size(), 71u);
  // The lookup prefix is the first 12 characters of the tail, with `quelmo_` left out.
  EXPECT_EQ(key->lookup_prefix(), "0123456789ab");
  EXPECT_EQ(key->secret().expose(), kKey);
}

TEST(ApiKeyPlaintextTest, RefusesMalformedKeysInCheckOrder) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message;
    Details details;
  };
  // The prefix check is case-sensitive and comes first. The length of the tail is counted in bytes
  // and checked before hex, so `quelmo_XYZ` reports length 3. A two-byte character plus 63 hex
  // bytes makes 65 bytes. A two-byte character plus 62 hex bytes makes exactly 64, passes the
  // length check, and then fails the hex check.
  const std::vector<Case> cases = {
      {"Empty", "", "api key missing quelmo_ prefix", {}},
      {"ShorterThanPrefix", "quelmo", "api key missing quelmo_ prefix", {}},
      {"UpperCasePrefix", "QUELMO_" + kTail, "api key missing quelmo_ prefix", {}},
      {"OtherPrefix", "sk-ant_" + kTail, "api key missing quelmo_ prefix", {}},
      {"PrefixOnly", "quelmo_", "api key has wrong length", {{"actual", "0"}, {"expected", "64"}}},
      {"TailTooShort", "quelmo_" + kTail.substr(1), "api key has wrong length", {{"actual", "63"}, {"expected", "64"}}},
      {"TailTooLong", kKey + "0", "api key has wrong length", {{"actual", "65"}, {"expected", "64"}}},
      {"WrongLengthBeforeHex", "quelmo_XYZ", "api key has wrong length", {{"actual", "3"}, {"expected", "64"}}},
      {"TwoByteCharacterMakesItLong", "quelmo_\xC3\xA9" + kTail.substr(1), "api key has wrong length",
       {{"actual", "65"}, {"expected", "64"}}},
      {"UpperCaseHex", "quelmo_" + kTail.substr(0, 63) + "A", "api key tail must be lowercase hex", {}},
      {"UpperCaseF", "quelmo_F" + kTail.substr(1), "api key tail must be lowercase hex", {}},
      {"LetterBeyondF", "quelmo_g" + kTail.substr(1), "api key tail must be lowercase hex", {}},
      {"NonAsciiAtRightLength", "quelmo_\xC3\xA9" + kTail.substr(2), "api key tail must be lowercase hex", {}},
      {"Blank", "quelmo_ " + kTail.substr(1), "api key tail must be lowercase hex", {}},
      {"Nul", "quelmo_" + std::string(1, '\0') + kTail.substr(1), "api key tail must be lowercase hex", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ApiKeyPlaintext::from_plaintext(std::string(c.text));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().code, AuthErrorCode::KeyMalformed);
    EXPECT_EQ(key.error().message, c.message);
    EXPECT_EQ(key.error().details, c.details);
    EXPECT_FALSE(key.error().retryable);
  }
}

TEST(ApiKeyPlaintextTest, WipesTheGivenTextOnEveryOutcome) {
  // The cases are one valid key and one key with a 63-character tail, so the wipe is checked on
  // both success and failure.
  for (const std::string& text : {kKey, "quelmo_" + kTail.substr(1)}) {
    SCOPED_TRACE(text.size());
    std::string given = text;
    const char* storage = given.data();
    auto key = ApiKeyPlaintext::from_plaintext(std::move(given));
    EXPECT_EQ(key.has_value(), text == kKey);
    // After the call the string is empty but keeps its original buffer, and every one of the
    // original bytes is zero.
    EXPECT_TRUE(given.empty());  // NOLINT(bugprone-use-after-move): the text is specified to be wiped.
    ASSERT_EQ(given.data(), storage);
    EXPECT_TRUE(std::all_of(storage, storage + text.size(), [](char c) { return c == 0; }));
  }
}

TEST(ApiKeyPlaintextTest, GeneratedKeysAreWellFormedAndDistinct) {
  const ApiKeyPlaintext first = ApiKeyPlaintext::generate();
  const ApiKeyPlaintext second = ApiKeyPlaintext::generate();
  EXPECT_NE(first.expose(), second.expose());
  for (const ApiKeyPlaintext* key : {&first, &second}) {
    const std::string text = key->expose();
    ASSERT_EQ(text.size(), 71u);
    // Characters 7 to 18 of the full text are the lookup prefix.
    EXPECT_EQ(key->lookup_prefix(), text.substr(7, 12));
    auto parsed = ApiKeyPlaintext::from_plaintext(std::string(text));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->expose(), text);
  }
}

TEST(ApiKeyPlaintextTest, PrintedFormsHideTheKey) {
  auto key = ApiKeyPlaintext::from_plaintext(std::string(kKey));
  ASSERT_TRUE(key.has_value());
  std::ostringstream out;
  out << *key;
  // Neither the stream form of the key nor `fmt` formatting of its secret reveals the key text.
  EXPECT_EQ(out.str(), "[REDACTED]");
  EXPECT_EQ(fmt::format("{}", key->secret()), "[REDACTED]");
}

}  // namespace
}  // namespace agent_auth::key
