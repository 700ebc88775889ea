/*
 * Checks the PHC string parser. After a leading `$`, fields separated by `$` are read as
 * algorithm, optional `v=` version, optional comma-separated `name=value` parameters, optional
 * base64 salt and optional base64 hash. Fields are told apart by their shape, so any of the later
 * ones may be left out. Parameters are kept as pairs in their given order, and failures are
 * reported as fixed error strings, including base64 errors from the hash with their offsets.
 */
#include "agent_auth/phc_string.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_auth::phc {
namespace {

constexpr std::string_view kSalt = "c29tZXNhbHRzb21lc2FsdA";
constexpr std::string_view kHash = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Appends the fixed salt and hash fields to a given head.
std::string phc(std::string_view head) { return std::string(head) + "$" + std::string(kSalt) + "$" + std::string(kHash); }

TEST(PhcStringTest, ReadsEveryPartOfAWellFormedString) {
  const std::string text = phc("$argon2id$v=19$m=19456,t=2,p=1");
  auto parsed = parse_phc_string(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->algorithm, "argon2id");
  EXPECT_EQ(parsed->version, 19u);
  const std::vector<std::pair<std::string_view, std::string_view>> parameters = {{"m", "19456"}, {"t", "2"}, {"p", "1"}};
  // Parameters stay in input order as name/value pairs; the parser does not sort them or check
  // them against the algorithm.
  EXPECT_EQ(parsed->parameters, parameters);
  EXPECT_EQ(parsed->salt, kSalt);
  EXPECT_EQ(parsed->hash, kHash);
}

TEST(PhcStringTest, OptionalPartsMayBeLeftOut) {
  struct Case {
    std::string_view text;
    bool has_version;
    std::size_t parameters;
    bool has_salt;
    bool has_hash;
  };
  // A field without `=` after the algorithm is read as the salt, so `$argon2id$c2FsdHNhbHQ$AAEC`
  // has a salt and a hash but no version or parameters. Parameters given out of order, and unknown
  // algorithms, still parse.
  const std::vector<Case> cases = {
      {"$argon2id", false, 0, false, false},
      {"$argon2id$v=19", true, 0, false, false},
      {"$argon2id$m=8,t=1,p=1", false, 3, false, false},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ", true, 3, true, false},
      {"$argon2id$c2FsdHNhbHQ$AAEC", false, 0, true, true},
      {"$scrypt$ln=15,r=8,p=1$c2FsdA$AAEC", false, 3, true, true},
      {"$argon2id$v=16$t=2,m=19456,p=1$c2FsdA$AAEC", true, 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_phc_string(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->version.has_value(), c.has_version);
    EXPECT_EQ(parsed->parameters.size(), c.parameters);
    EXPECT_EQ(parsed->salt.has_value(), c.has_salt);
    EXPECT_EQ(parsed->hash.has_value(), c.has_hash);
  }
}

TEST(PhcStringTest, RefusesTextThatIsNoPhcString) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  // An empty field anywhere, including after a trailing `$`, is an error. Algorithm names must be
  // lowercase and 32 characters at most; 33 fails. A version must fit in 32 bits, so 4294967296
  // fails. A `v=` field after the parameters is treated as a salt, where `=` is not allowed. The
  // hash must be unpadded standard base64 with zero spare bits and no one-character final group. A
  // sixth field is an error.
  const std::vector<Case> cases = {
      {"Empty", "", "missing leading '$'"},
      {"PlainText", "not a hash", "missing leading '$'"},
      {"DollarOnly", "$", "empty field"},
      {"TrailingDollar", phc("$argon2id$v=19$m=8,t=1,p=1") + "$", "empty field"},
      {"DoubleDollar", "$argon2id$$m=8", "empty field"},
      {"UpperCaseAlgorithm", "$Argon2id$v=19", "invalid algorithm identifier"},
      {"LongAlgorithm", "$" + std::string(33, 'a'), "invalid algorithm identifier"},
      {"VersionNotDecimal", "$argon2id$v=1a", "invalid version"},
      {"VersionEmpty", "$argon2id$v=", "invalid version"},
      {"VersionTooLarge", "$argon2id$v=4294967296", "invalid version"},
      {"ParameterWithoutName", "$argon2id$=8,t=1", "invalid parameter name"},
      {"ParameterWithoutEquals", "$argon2id$m=8,t", "invalid parameter name"},
      {"UpperCaseParameterName", "$argon2id$M=8", "invalid parameter name"},
      {"ParameterWithoutValue", "$argon2id$m=,t=1", "invalid parameter value"},
      {"ParameterValueWithEquals", "$argon2id$m=8=9", "invalid parameter value"},
      {"EmptyParameter", "$argon2id$m=8,,t=1", "invalid parameter name"},
      {"DuplicateParameter", "$argon2id$m=8,t=1,m=9", "duplicate parameter"},
      {"SaltWithBadCharacter", "$argon2id$v=19$m=8$sa_lt$AAEC", "invalid salt"},
      {"VersionAfterParameters", "$argon2id$m=8$v=19", "invalid salt"},
      {"HashWithPadding", "$argon2id$v=19$m=8$c2FsdA$AAE=", "invalid hash: invalid padding at offset 3"},
      {"HashUrlSafe", "$argon2id$v=19$m=8$c2FsdA$AA-C", "invalid hash: invalid character at offset 2"},
      {"HashSpareBits", "$argon2id$v=19$m=8$c2FsdA$AAF", "invalid hash: non-zero trailing bits at offset 2"},
      {"HashSingleCharacterGroup", "$argon2id$v=19$m=8$c2FsdA$AAECA", "invalid hash: invalid length"},
      {"ExtraField", phc("$argon2id$v=19$m=8,t=1,p=1") + "$AAEC", "too many fields"},
      {"NulInside", std::string("$argon2id$v=19$m=8$c2Fs\0dA$AAEC", 31), "invalid salt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_phc_string(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace agent_auth::phc
