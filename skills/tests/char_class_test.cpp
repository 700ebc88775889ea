/*
 * Table test of is_upper_case and is_letter_or_digit on single code points, in ASCII and beyond.
 * The cases fix edge choices: a title-case letter is not upper case. A capital Roman numeral is
 * upper case and, like the half fraction, counts as a letter or digit. The replacement character
 * is neither. SCOPED_TRACE names the failing case.
 */
#include "char_class.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_skills {
namespace {

TEST(CharClassTest, TellsUpperCaseLettersAndLettersOrDigits) {
  struct Case {
    std::string_view name;
    char32_t code_point;
    bool upper;
    bool letter_or_digit;
  };
  const std::vector<Case> cases = {
      {"AsciiCapital", U'A', true, true},
      {"AsciiSmall", U'z', false, true},
      {"AsciiDigit", U'7', false, true},
      {"Hyphen", U'-', false, false},
      {"Space", U' ', false, false},
      {"LatinCapitalWithAccent", U'\u00C9', true, true},
      {"GreekCapitalSigma", U'\u03A3', true, true},
      {"GreekSmallSigma", U'\u03C3', false, true},
      {"TitleCaseDz", U'\u01C5', false, true},
      {"CjkIdeograph", U'\u4E2D', false, true},
      {"ArabicIndicDigit", U'\u0663', false, true},
      {"RomanNumeral", U'\u2163', true, true},
      {"VulgarFraction", U'\u00BD', false, true},
      {"Guillemet", U'\u00AB', false, false},
      {"Replacement", U'\uFFFD', false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_upper_case(c.code_point), c.upper);
    EXPECT_EQ(is_letter_or_digit(c.code_point), c.letter_or_digit);
  }
}

}  // namespace
}  // namespace agent_skills
