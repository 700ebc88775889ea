/*
 * Checks that to_lower lowercases whole UTF-8 texts, including changes that need context or change
 * length.
 */
#include "agent_proto/text/unicode_case.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::text {
namespace {

TEST(UnicodeCaseTest, LowerCasesWholeTexts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string lower;
  };
  // U+0130 becomes two code points, i followed by a combining dot. A capital sigma at the end of a
  // word becomes final sigma U+03C2, while the first one becomes U+03C3. An invalid byte comes out
  // as U+FFFD.
  const std::vector<Case> cases = {
      {"Ascii", "YeS", "yes"},
      {"Accented", "\u00c9COLE", "\u00e9cole"},
      {"DottedCapitalI", "\u0130", "i\u0307"},
      {"FinalSigma", "\u03a3\u039f\u03a6\u039f\u03a3", "\u03c3\u03bf\u03c6\u03bf\u03c2"},
      {"NoLetters", "123 -", "123 -"},
      {"Empty", "", ""},
      {"InvalidBytes", "A\xff", "a\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.text), c.lower);
  }
}

}  // namespace
}  // namespace agent_proto::text
