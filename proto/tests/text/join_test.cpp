/*
 * Checks that join puts the separator only between neighbouring pieces. Empty pieces still get
 * separators, so {"", "x", ""} with "/" gives "/x/". No pieces gives an empty text, and an empty
 * separator simply concatenates.
 */
#include "agent_proto/text/join.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_proto::text {
namespace {

TEST(JoinTest, SeparatorBetweenEachTwoPieces) {
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    std::string_view separator;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {"NoPieces", {}, ", ", ""},
      {"OnePiece", {"a"}, ", ", "a"},
      {"Path", {"a", "b", "c"}, ".", "a.b.c"},
      {"Arrow", {"T", "U", "T"}, " -> ", "T -> U -> T"},
      {"EmptyPiecesKept", {"", "x", ""}, "/", "/x/"},
      {"EmptySeparator", {"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join(c.pieces, c.separator), c.joined);
  }
}

}  // namespace
}  // namespace agent_proto::text
