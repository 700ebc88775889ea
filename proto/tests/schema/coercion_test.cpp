/*
 * Checks coerce_value, which takes a JSON value and the sub-schema it should match and returns
 * either a converted value or nothing. The table shows that only a single type string drives
 * conversion: a type list, a missing type or a boolean sub-schema yield nothing. So does a value
 * that needs no change, such as a list for an array. Results are compared with json::exact_equal
 * against expected texts that spell the kind of number they expect, 42 for integer and 42.0 for
 * number.
 */
#include "agent_proto/schema/coercion.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto::schema {
namespace {

using test_support::parsed;

TEST(CoercionTest, ConvertsToTheDeclaredType) {
  // result holds the expected converted JSON text, or nullopt when coerce_value must return
  // nothing.
  struct Case {
    std::string_view name;
    std::string_view value;
    std::string_view sub_schema;
    std::optional<std::string_view> result;
  };
  // Numbers become booleans by being non-zero, with -0.0 false; any non-array, null included, is
  // wrapped in a one-element list. Integer text allows one sign and digits only and must fit a
  // signed 64-bit value, so 9223372036854775808 (2^63) fails. Number text accepts a bare leading
  // or trailing point and exponents, reads nan and infinity spellings and overflow as null, and
  // reads underflow as a zero that keeps its sign. Boolean words match in any case but never with
  // spaces; enum text matches case-insensitively and returns the first string entry as written.
  const std::vector<Case> cases = {
      {"NumberToTrue", "2.5", R"({"type":"boolean"})", "true"},
      {"ZeroToFalse", "0", R"({"type":"boolean"})", "false"},
      {"FloatZeroToFalse", "-0.0", R"({"type":"boolean"})", "false"},
      {"NumberToList", "3", R"({"type":"array"})", "[3]"},
      {"NumberToString", "3", R"({"type":"string"})", std::nullopt},
      {"NumberToInteger", "3.5", R"({"type":"integer"})", std::nullopt},
      {"TextToList", R"("a")", R"({"type":"array"})", R"(["a"])"},
      {"TextToInteger", R"("42")", R"({"type":"integer"})", "42"},
      {"TextWithPlusToInteger", R"("+42")", R"({"type":"integer"})", "42"},
      {"NegativeTextToInteger", R"("-7")", R"({"type":"integer"})", "-7"},
      {"BadInteger", R"("4x")", R"({"type":"integer"})", std::nullopt},
      {"FractionIsNoInteger", R"("4.0")", R"({"type":"integer"})", std::nullopt},
      {"BlankIsNoInteger", R"(" 4")", R"({"type":"integer"})", std::nullopt},
      {"DoubleSignIsNoInteger", R"("+-4")", R"({"type":"integer"})", std::nullopt},
      {"IntegerOverflow", R"("9223372036854775808")", R"({"type":"integer"})", std::nullopt},
      {"SignAloneIsNoInteger", R"("-")", R"({"type":"integer"})", std::nullopt},
      {"ExponentToFloat", R"("1e3")", R"({"type":"number"})", "1000.0"},
      {"IntegerTextToFloat", R"("42")", R"({"type":"number"})", "42.0"},
      {"SignedFraction", R"("-.5")", R"({"type":"number"})", "-0.5"},
      {"TrailingPoint", R"("+5.")", R"({"type":"number"})", "5.0"},
      {"NanToNull", R"("nan")", R"({"type":"number"})", "null"},
      {"InfinityToNull", R"("-Infinity")", R"({"type":"number"})", "null"},
      {"InfToNull", R"("INF")", R"({"type":"number"})", "null"},
      {"OverflowToNull", R"("1e400")", R"({"type":"number"})", "null"},
      {"UnderflowToZero", R"("1e-400")", R"({"type":"number"})", "0.0"},
      {"NegativeUnderflowToZero", R"("-0.0001e-400")", R"({"type":"number"})", "-0.0"},
      {"Subnormal", R"("1e-310")", R"({"type":"number"})", "1e-310"},
      {"LargeFinite", R"("1.7976931348623157e308")", R"({"type":"number"})", "1.7976931348623157e308"},
      {"NotANumber", R"("4x")", R"({"type":"number"})", std::nullopt},
      {"HexIsNoNumber", R"("0x10")", R"({"type":"number"})", std::nullopt},
      {"NanWithPayload", "\"nan(1)\"", R"({"type":"number"})", std::nullopt},
      {"LoneExponent", R"("e5")", R"({"type":"number"})", std::nullopt},
      {"YesToTrue", R"("YES")", R"({"type":"boolean"})", "true"},
      {"TrueToTrue", R"("True")", R"({"type":"boolean"})", "true"},
      {"OneToTrue", R"("1")", R"({"type":"boolean"})", "true"},
      {"NoToFalse", R"("No")", R"({"type":"boolean"})", "false"},
      {"OffIsNoBoolean", R"("off")", R"({"type":"boolean"})", std::nullopt},
      {"BlankYesIsNoBoolean", R"(" yes")", R"({"type":"boolean"})", std::nullopt},
      {"DottedCapitalI", R"("TRUE")", R"({"type":"boolean"})", "true"},
      {"EnumMatchAsWritten", R"("high")", R"({"type":"string","enum":["Low","High"]})", R"("High")"},
      {"EnumFirstMatch", R"("a")", R"({"type":"string","enum":[1,"A","a"]})", R"("A")"},
      {"EnumUnicodeCase", R"("\u00c9COLE")", R"({"type":"string","enum":["\u00e9cole"]})", R"("\u00e9cole")"},
      // Upper-case sigma at the end of a word lower-cases to the final form.
      {"EnumFinalSigma", R"("\u03a3\u039f\u03a6\u039f\u03a3")",
       R"({"type":"string","enum":["\u03c3\u03bf\u03c6\u03bf\u03c3","\u03a3\u03bf\u03c6\u03bf\u03c2"]})",
       R"("\u03a3\u03bf\u03c6\u03bf\u03c2")"},
      {"EnumNoMatch", R"("mid")", R"({"type":"string","enum":["Low","High"]})", std::nullopt},
      {"NoEnum", R"("x")", R"({"type":"string"})", std::nullopt},
      {"ListToList", "[1]", R"({"type":"array"})", std::nullopt},
      {"NullToList", "null", R"({"type":"array"})", "[null]"},
      {"BooleanToList", "true", R"({"type":"array"})", "[true]"},
      {"ObjectToList", R"({"a":1})", R"({"type":"array"})", R"([{"a":1}])"},
      {"BooleanToString", "true", R"({"type":"string"})", std::nullopt},
      {"TypeList", R"("1")", R"({"type":["integer","null"]})", std::nullopt},
      {"NoType", R"("1")", R"({"enum":["1"]})", std::nullopt},
      {"BooleanSubSchema", R"("1")", "true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = coerce_value(parsed(c.value), parsed(c.sub_schema));
    // A nullopt expectation means no conversion. The streamed dump is evaluated only when the
    // assertion fails, which is exactly when a value exists.
    if (!c.result) {
      EXPECT_FALSE(result.has_value()) << json::dump(*result);
      continue;
    }
    ASSERT_TRUE(result.has_value());
    // Here a value must exist, and it must match the expected text, including its number kind and
    // the sign of a zero.
    EXPECT_TRUE(json::exact_equal(*result, parsed(*c.result))) << json::dump(*result);
  }
}

}  // namespace
}  // namespace agent_proto::schema
