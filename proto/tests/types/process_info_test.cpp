/*
 * Checks reading and writing of ProcessInfo, which holds an unsigned 32-bit pid, a language and an
 * SDK version. It reads from an object, dropping unknown keys such as "host", or from a
 * three-element array in field order. json::dump writes the value with sorted keys, while to_text
 * keeps field order.
 */
#include "agent_proto/types/process_info.hpp"

#include <ostream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Lets Google Test print a failing ProcessInfo as its JSON text.
[[maybe_unused]] static void PrintTo(const ProcessInfo& info, std::ostream* os) { *os << encoding::to_text(info); }

namespace {

using test_support::Source;
using test_support::expect_refused;
using test_support::expect_read;

// 4294967295, the largest u32, is kept exactly, and empty texts are valid for both strings.
TEST(ProcessInfoTest, ReadsAndWritesEveryField) {
  expect_read<ProcessInfo>({
      {"Object", Source::value, R"({"pid":4242,"language":"python","sdk_version":"1.2.3","host":"x"})",
       ProcessInfo{4242, "python", "1.2.3"}, R"({"language":"python","pid":4242,"sdk_version":"1.2.3"})"},
      {"LargestPid", Source::text, R"({"pid":4294967295,"language":"go","sdk_version":""})",
       ProcessInfo{4294967295U, "go", ""}, R"({"language":"go","pid":4294967295,"sdk_version":""})"},
      {"EmptyLanguage", Source::value, R"({"pid":1,"language":"","sdk_version":"0"})", ProcessInfo{1, "", "0"},
       R"({"language":"","pid":1,"sdk_version":"0"})"},
      {"Array", Source::value, R"([7,"rust","0.1"])", ProcessInfo{7, "rust", "0.1"},
       R"({"language":"rust","pid":7,"sdk_version":"0.1"})"},
  });
  // Writing straight to text puts pid first, in field order, unlike the sorted dump above.
  EXPECT_EQ(encoding::to_text(ProcessInfo{7, "rust", "0.1"}), R"({"pid":7,"language":"rust","sdk_version":"0.1"})");
}

// A pid one past the u32 maximum, a negative pid, a fraction or a quoted number are each refused
// with their own message. Missing fields are named in field order, so {} reports pid. A
// two-element array is short, and a fourth element is refused as one too many.
TEST(ProcessInfoTest, RefusesInvalidInput) {
  expect_refused<ProcessInfo>({
      {"PidTooLarge", Source::value, R"({"pid":4294967296,"language":"go","sdk_version":"1"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"PidNegative", Source::value, R"({"pid":-1,"language":"go","sdk_version":"1"})",
       "invalid value: integer `-1`, expected u32"},
      {"PidFraction", Source::value, R"({"pid":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"PidText", Source::value, R"({"pid":"1"})", R"(invalid type: string "1", expected u32)"},
      {"MissingLanguage", Source::value, R"({"pid":1,"sdk_version":"1"})", "missing field `language`"},
      {"MissingAll", Source::value, "{}", "missing field `pid`"},
      {"ArrayOfTwo", Source::value, R"([1,"go"])", "invalid length 2, expected struct ProcessInfo with 3 elements"},
      {"ArrayOfFour", Source::value, R"([1,"go","1",0])", "invalid length 4, expected fewer elements in array"},
      {"Text", Source::value, R"("go")", R"(invalid type: string "go", expected struct ProcessInfo)"},
  });
}

}  // namespace
}  // namespace agent_proto
