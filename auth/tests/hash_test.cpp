/*
 * Exercises API-key hashing and verification with argon2, including the process-wide cost setting
 * (memory, iterations, lanes), where a zero in any field selects that field's default. New hashes
 * are argon2id PHC strings under the current cost with a fresh salt. Verification accepts any
 * argon2 variant and version found in the stored string. A well-formed string that cannot match
 * yields `false`, a malformed one yields a VerifyFailed error, and an invalid current cost makes
 * both hashing and verification fail with the same HashFailed error. Because the cost is global,
 * the fixture resets it around every test.
 */
#include "agent_auth/hash.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <argon2.h>
#include <gtest/gtest.h>

#include "agent_auth/phc_string.hpp"
#include "agent_crypto/base64.hpp"

namespace agent_auth::hash {
namespace {

using error::AuthErrorCode;
using Details = std::map<std::string, std::string>;

// Both are a valid 71-character key: `quelmo_` followed by 64 lowercase hex digits.
const std::string kKeyText = "quelmo_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherKeyText = "quelmo_fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Records a test failure if the text is refused; callers pass only valid keys.
key::ApiKeyPlaintext make_key(const std::string& text) {
  auto key = key::ApiKeyPlaintext::from_plaintext(std::string(text));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// Every test starts and ends with the cost a fresh process has.
class HashTest : public ::testing::Test {
 protected:
  // Passing zeros restores the defaults, so a cost left by one test cannot leak into the next.
  void SetUp() override { set_argon2_cost(0, 0, 0); }
  void TearDown() override { set_argon2_cost(0, 0, 0); }
};

// The PHC string of `text` under the argon2 variant and version given, at a small cost.
std::string reference_hash(argon2_type type, argon2_version version, std::string_view text) {
  // The fixed salt and the cost m=8, t=1, p=1 make the output reproducible. Later tests rely on
  // the exact `m=8,t=1,p=1` text when editing it.
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // `argon2_encodedlen` gives an upper bound on the encoded length. The string is trimmed
  // afterwards to the text before the first NUL.
  std::string encoded(argon2_encodedlen(1, 8, 1, salt.size(), 32, type), '\0');
  const int result = argon2_hash(1, 8, 1, text.data(), text.size(), salt.data(), salt.size(), nullptr, 32,
                                 encoded.data(), encoded.size(), type, version);
  EXPECT_EQ(result, ARGON2_OK);
  encoded.resize(std::strlen(encoded.c_str()));
  return encoded;
}

TEST_F(HashTest, CostDefaultsReplaceEachZeroOnItsOwn) {
  struct Case {
    std::array<std::uint32_t, 3> set;
    Argon2Cost expected;
  };
  // Each zero is replaced independently: {0,5,0} keeps t=5 and takes the default m=19456 and p=1,
  // while {65536,0,4} takes only t=2 from the defaults. Nonzero values are stored as given, even
  // when too small to hash with.
  const std::vector<Case> cases = {
      {{0, 0, 0}, {19456, 2, 1}},
      {{0, 5, 0}, {19456, 5, 1}},
      {{65536, 0, 4}, {65536, 2, 4}},
      {{8, 1, 2}, {8, 1, 2}},
  };
  EXPECT_EQ(argon2_cost(), (Argon2Cost{19456, 2, 1}));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.set));
    set_argon2_cost(c.set[0], c.set[1], c.set[2]);
    EXPECT_EQ(argon2_cost(), c.expected);
  }
}

TEST_F(HashTest, HashIsAnArgon2idPhcStringUnderTheCurrentCost) {
  const key::ApiKeyPlaintext key = make_key(kKeyText);
  auto hashed = hash_key(key);
  ASSERT_TRUE(hashed.has_value()) << hashed.error();
  EXPECT_TRUE(hashed->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hashed;
  auto phc = phc::parse_phc_string(*hashed);
  ASSERT_TRUE(phc.has_value()) << phc.error();
  ASSERT_TRUE(phc->salt && phc->hash);
  // An unpadded base64 encoding of 16 bytes takes ceil(16*4/3) = 22 characters.
  EXPECT_EQ(phc->salt->size(), 22u);  // 16 bytes, unpadded
  auto output = agent_crypto::base64::decode(*phc->hash, agent_crypto::base64::Padding::forbidden);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->size(), 32u);
  // The key's plaintext must never appear inside its stored hash.
  EXPECT_EQ(hashed->find(kKeyText), std::string::npos);

  auto again = hash_key(key);
  ASSERT_TRUE(again.has_value());
  // Each call draws a new salt, so hashing the same key twice gives different strings.
  EXPECT_NE(*again, *hashed);  // a new salt every time

  set_argon2_cost(8, 1, 1);
  auto cheap = hash_key(key);
  ASSERT_TRUE(cheap.has_value());
  // The cost set at the time of hashing appears in the PHC parameters.
  EXPECT_TRUE(cheap->starts_with("$argon2id$v=19$m=8,t=1,p=1$")) << *cheap;
}

TEST_F(HashTest, VerifiesTheRightKeyOnly) {
  const key::ApiKeyPlaintext key = make_key(kKeyText);
  auto hashed = hash_key(key);
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(verify_key(key, *hashed), true);
  EXPECT_EQ(verify_key(make_key(kOtherKeyText), *hashed), false);
}

TEST_F(HashTest, HashMadeUnderAnEarlierCostKeepsVerifying) {
  const key::ApiKeyPlaintext key = make_key(kKeyText);
  auto hashed = hash_key(key);
  ASSERT_TRUE(hashed.has_value());
  ASSERT_TRUE(hashed->starts_with("$argon2id$v=19$m=19456,"));
  // A stored hash made under m=19456 still verifies after the cost changes, because its own
  // parameters are used. The new cost must itself be valid, as the invalid-cost test shows.
  set_argon2_cost(65536, 0, 0);
  EXPECT_EQ(verify_key(key, *hashed), true);
}

TEST_F(HashTest, VerifiesEveryArgon2VariantAndVersion) {
  const key::ApiKeyPlaintext key = make_key(kKeyText);
  struct Case {
    std::string_view name;
    argon2_type type;
    argon2_version version;
    std::string_view prefix;
  };
  // The argon2i and argon2d variants and the older version 0x10, written `v=16`, are all accepted
  // when the stored string names them.
  const std::vector<Case> cases = {
      {"Argon2i", Argon2_i, ARGON2_VERSION_13, "$argon2i$v=19$"},
      {"Argon2d", Argon2_d, ARGON2_VERSION_13, "$argon2d$v=19$"},
      {"Argon2id", Argon2_id, ARGON2_VERSION_13, "$argon2id$v=19$"},
      {"Argon2idVersion16", Argon2_id, ARGON2_VERSION_10, "$argon2id$v=16$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = reference_hash(c.type, c.version, kKeyText);
    ASSERT_TRUE(stored.starts_with(c.prefix)) << stored;
    EXPECT_EQ(verify_key(key, stored), true);
    EXPECT_EQ(verify_key(make_key(kOtherKeyText), stored), false);
  }
}

TEST_F(HashTest, WellFormedStringsThatCannotMatchAreFalse) {
  const key::ApiKeyPlaintext key = make_key(kKeyText);
  const std::string good = reference_hash(Argon2_id, ARGON2_VERSION_13, kKeyText);
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto phc = phc::parse_phc_string(good);
  ASSERT_TRUE(phc.has_value());
  const std::string salt(*phc->salt);
  struct Case {
    std::string_view name;
    std::string stored;
  };
  // Every case still parses, so each one yields `false` rather than an error. Some cannot be
  // computed at all, such as an unknown algorithm, an unknown version, m=7 or a missing output.
  // Others simply compute a different result, such as version 16, parameters in another order,
  // t=2, or a shorter salt or output.
  const std::vector<Case> cases = {
      {"UnknownAlgorithm", replace("$argon2id$", "$scrypt$")},
      {"UnknownVersion", replace("$v=19$", "$v=18$")},
      {"WrongVersion", replace("$v=19$", "$v=16$")},
      {"ParametersOutOfOrder", replace("m=8,t=1,p=1", "t=1,m=8,p=1")},
      {"MemoryTooSmall", replace("m=8,t=1,p=1", "m=7,t=1,p=1")},
      {"OtherIterations", replace("m=8,t=1,p=1", "m=8,t=2,p=1")},
      {"MissingOutput", good.substr(0, good.rfind('$'))},
      {"MissingSaltAndOutput", "$argon2id$v=19$m=8,t=1,p=1"},
      {"SaltTooShort", replace(salt, "c2FsdA")},
      {"OutputTooShort", good.substr(0, good.rfind('$')) + "$AAEC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_key(key, c.stored);
    ASSERT_TRUE(verified.has_value()) << verified.error();
    EXPECT_FALSE(*verified);
  }
}

TEST_F(HashTest, MalformedStoredHashIsAnError) {
  const key::ApiKeyPlaintext key = make_key(kKeyText);
  struct Case {
    std::string_view stored;
    std::string_view source;
  };
  // These fail PHC parsing, and the parser's message is passed through unchanged as the `source`
  // detail.
  const std::vector<Case> cases = {
      {"not a hash", "missing leading '$'"},
      {"", "missing leading '$'"},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$", "empty field"},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$AAE=", "invalid hash: invalid padding at offset 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto verified = verify_key(key, c.stored);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().code, AuthErrorCode::VerifyFailed);
    EXPECT_EQ(verified.error().message, "stored hash is malformed");
    EXPECT_EQ(verified.error().details, (Details{{"source", std::string(c.source)}}));
  }
}

TEST_F(HashTest, InvalidCostFailsHashingAndVerification) {
  const key::ApiKeyPlaintext key = make_key(kKeyText);
  const std::string stored = reference_hash(Argon2_id, ARGON2_VERSION_13, kKeyText);
  struct Case {
    std::string_view name;
    std::array<std::uint32_t, 3> cost;
    std::string_view source;
  };
  // Memory 8 with 2 lanes is below the 8×2 = 16 minimum, and 7 is below the absolute minimum of 8.
  // 16777216 lanes is above what argon2 allows.
  const std::vector<Case> cases = {
      {"MemoryBelowEightTimesLanes", {8, 1, 2}, "Memory cost is too small"},
      {"MemoryBelowEight", {7, 1, 1}, "Memory cost is too small"},
      {"TooManyLanes", {0xFFFFFFFF, 1, 16777216}, "Too many lanes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_argon2_cost(c.cost[0], c.cost[1], c.cost[2]);
    const Details details{{"source", std::string(c.source)}};
    auto hashed = hash_key(key);
    ASSERT_FALSE(hashed.has_value());
    EXPECT_EQ(hashed.error().code, AuthErrorCode::HashFailed);
    EXPECT_EQ(hashed.error().message, "argon2id parameter construction failed");
    EXPECT_EQ(hashed.error().details, details);
    // Verification fails the same way whatever the key and the stored string.
    for (const std::string& other : {kKeyText, kOtherKeyText}) {
      auto verified = verify_key(make_key(other), stored);
      ASSERT_FALSE(verified.has_value());
      // The current cost is checked before the stored string or the key is considered, so
      // verification returns exactly the hashing error.
      EXPECT_EQ(verified.error(), hashed.error());
    }
  }
}

}  // namespace
}  // namespace agent_auth::hash
