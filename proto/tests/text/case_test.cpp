#include "agent_proto/text/case.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::text {
namespace {

TEST(LowerCaseTest, MapsByTheUnicodeRules) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"Empty", "", ""},
      {"Ascii", "OutboundBus.Node_Started-42", "outboundbus.node_started-42"},
      {"AlreadyLower", "dag.node_started", "dag.node_started"},
      {"LatinLetters", "ÜBER ÄRGER", "über ärger"},
      {"GreekFinalSigma", "ΟΔΟΣ", "οδος"},
      {"DottedCapitalI", "İ", "i\u0307"},
      {"Cyrillic", "ПРИВЕТ", "привет"},
      {"NoCaseScript", "日本語", "日本語"},
      {"NotUtf8", "A\xff", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lower_case(c.input), c.expected);
  }
}

TEST(LowerAsciiTest, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(lower_ascii("TRUE Yes oN_42"), "true yes on_42");
  // Ü is not ASCII, so it keeps its upper case while the other letters are lowered.
  EXPECT_EQ(lower_ascii("ÜBER"), "Über");
  EXPECT_EQ(lower_ascii(""), "");
}

}  // namespace
}  // namespace agent_proto::text
