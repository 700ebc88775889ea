/*
 * Tests new_uuid_v4 and new_uuid_v4_hex, which return either an id text or an error that has
 * text(). The form of each id is judged by test-support checkers, and those checkers are
 * themselves tried against hand-written texts so a lenient checker cannot hide a bad generator.
 * Uniqueness is checked by drawing ten thousand ids into a set.
 */
#include "agent_proto/id/uuid_v4.hpp"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/uuid_text.hpp"

namespace agent_proto::id {
namespace {

TEST(NewUuidV4Test, WritesLowerCaseHyphenatedVersionFourText) {
  // 200 draws give the random bits many chances to break the case, hyphen or version rules.
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_TRUE(test_support::is_uuid_v4_text(*id)) << *id;
  }
}

TEST(NewUuidV4Test, FormCheckRefusesOtherTexts) {
  // Each rejected text differs from the accepted one in a single way: letter case, missing
  // hyphens, the version digit, the variant digit, one digit short, or empty.
  for (const std::string_view text : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                                      "0f8fad5b-d9cb-369f-a165-70867728950e", "0f8fad5b-d9cb-469f-c165-70867728950e",
                                      "0f8fad5b-d9cb-469f-a165-70867728950", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(test_support::is_uuid_v4_text(text));
  }
  EXPECT_TRUE(test_support::is_uuid_v4_text("0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST(NewUuidV4Test, DrawsADifferentIdEachTime) {
  std::set<std::string> seen;
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    seen.insert(*id);
  }
  // Any repeated id would leave the set smaller than kDraws.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
}

TEST(NewUuidV4HexTest, DrawsDistinctIdsOfThirtyTwoLowerCaseDigitsWithVersionFour) {
  std::set<std::string> seen;
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) {
    auto id = new_uuid_v4_hex();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    ASSERT_TRUE(test_support::is_uuid_v4_hex_text(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
}

TEST(NewUuidV4HexTest, FormCheckRefusesOtherTexts) {
  // The same single-difference texts as above, plus a non-hex last letter; the text with hyphens
  // is refused here because the hex form has none.
  for (const std::string_view text : {"0F8FAD5BD9CB469FA16570867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                      "0f8fad5bd9cb369fa16570867728950e", "0f8fad5bd9cb469fc16570867728950e",
                                      "0f8fad5bd9cb469fa16570867728950", "0f8fad5bd9cb469fa16570867728950g", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(test_support::is_uuid_v4_hex_text(text));
  }
  EXPECT_TRUE(test_support::is_uuid_v4_hex_text("0f8fad5bd9cb469fa16570867728950e"));
}

}  // namespace
}  // namespace agent_proto::id
