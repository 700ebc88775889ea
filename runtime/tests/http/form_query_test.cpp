// The query of a request read as form pairs, as the webhook and approvals routes read it.

#include "agent_runtime/http/form_query.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::http {
namespace {

// Names may repeat and keep their order, "+" decodes to a blank, and escapes decode to bytes.
// Bytes that are not valid UTF-8 become the replacement character, while a malformed escape such
// as "%zz" or a lone "%" stays as written.
TEST(FormQueryTest, ReadsPairsDecodedWithPlusAsABlank) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string query;
    Pairs pairs;
  };
  // Only the first "=" splits a pair, a name alone gets an empty value, and empty pairs between
  // "&" are skipped.
  const std::vector<Case> cases = {
      {"Empty", "", {}},
      {"RepeatedNamesKept", "a=1&b=x+y&a=2", {{"a", "1"}, {"b", "x y"}, {"a", "2"}}},
      {"Escapes", "n%20m=%C3%A9%2B%26", {{"n m", "\xc3\xa9+&"}}},
      {"NoValue", "flag&x=", {{"flag", ""}, {"x", ""}}},
      {"EmptyPairsSkipped", "&&a=1&", {{"a", "1"}}},
      {"FirstEqualsSplits", "a=b=c", {{"a", "b=c"}}},
      {"MalformedUtf8Replaced", "v=%ff%C3", {{"v", "\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"MalformedEscapeKeptAsWritten", "v=100%+x&w=%zz", {{"v", "100% x"}, {"w", "%zz"}}},
      {"RawNonUtf8Replaced", std::string("v=a\xff"), {{"v", "a\xef\xbf\xbd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_form_pairs(c.query), c.pairs);
  }
}

}  // namespace
}  // namespace agent_runtime::http
