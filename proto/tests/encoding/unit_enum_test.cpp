/*
 * Tests a codec for unit-only enumerations that writes each enumerator as a string from its
 * EnumTexts specialisation. It reads the value back from that bare string or from a one-key object
 * whose value is null. Four read paths are compared: from_json and from_buffered take an already
 * parsed value and give errors without a place, and from_text reads the source directly and
 * appends line and column. Lamp also takes an empty object as the one-key value, and Shade's names
 * only feed camel_case_name.
 */
#include "agent_proto/encoding/unit_enum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::parsed;

enum class Single : std::uint8_t { only };
enum class Hand : std::uint8_t { left, right };
enum class Shade : std::uint8_t { light, mid_tone, dark };
enum class Lamp : std::uint8_t { on, off };

}  // namespace

template <>
struct encoding::EnumTexts<Single> {
  // With a single text, an unknown string is reported as "expected `only`" rather than as a list.
  static constexpr std::array<std::string_view, 1> texts{"only"};
};
template <>
struct encoding::EnumTexts<Hand> {
  static constexpr std::array<std::string_view, 2> texts{"left", "right"};
};
template <>
struct encoding::EnumTexts<Shade> {
  // Texts follow enumerator order, so Shade::mid_tone, the second enumerator, writes as the second
  // text "mid-tone".
  static constexpr std::array<std::string_view, 3> texts{"light", "mid-tone", "dark"};
  // Supplying names is what makes Shade satisfy NamedUnitEnum and gives camel_case_name its
  // results; Hand has none and fails the concept.
  static constexpr std::array<std::string_view, 3> names{"Light", "MidTone", "Dark"};
};
// The one-key form also takes an empty object as its value.
template <>
struct encoding::EnumTexts<Lamp> {
  static constexpr std::array<std::string_view, 2> texts{"on", "off"};
  // null_or_empty_object widens the accepted one-key value from null alone to null or an empty
  // object; the bare string form is unchanged.
  static constexpr encoding::UnitValue unit_value = encoding::UnitValue::null_or_empty_object;
};

namespace {

using encoding::from_buffered;
using encoding::from_buffered_text;
using encoding::from_json;
using encoding::from_text;

TEST(UnitEnumTest, ReadsAndWritesItsTexts) {
  for (const auto shade : {Shade::light, Shade::mid_tone, Shade::dark}) {
    const Json written = encoding::to_json(shade);
    // The written JSON is a plain string equal to the enumerator's text, never the one-key object
    // form.
    EXPECT_EQ(written, std::string(encoding::text_of(shade)));
    auto back = from_json<Shade>(written);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, shade);
    auto from_text_form = from_text<Shade>(encoding::to_text(shade));
    ASSERT_TRUE(from_text_form.has_value());
    EXPECT_EQ(*from_text_form, shade);
  }
  EXPECT_EQ(encoding::to_text(Shade::mid_tone), "\"mid-tone\"");
  EXPECT_EQ(encoding::enum_from_text<Shade>("dark"), Shade::dark);
  // Lookup is exact and case-sensitive, so the CamelCase name "Dark" is refused.
  EXPECT_FALSE(encoding::enum_from_text<Shade>("Dark").has_value());
}

TEST(UnitEnumTest, AcceptsTheOneKeyObjectForm) {
  // The second form pads every token with spaces, so whitespace around braces, key and colon must
  // be skipped on all four paths.
  for (const std::string_view text : {R"({"dark":null})", R"( { "dark" : null } )"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(from_json<Shade>(parsed(text)).value(), Shade::dark);
    EXPECT_EQ(from_buffered<Shade>(parsed(text)).value(), Shade::dark);
    EXPECT_EQ(from_text<Shade>(text).value(), Shade::dark);
    EXPECT_EQ(from_buffered_text<Shade>(text).value(), Shade::dark);
  }
}

// The wording depends on the count of texts: one gives "expected `only`", two give "`left` or
// `right`", and three or more give "one of" with every text comma-separated. Strings are never
// trimmed, so " dark" matches nothing.
TEST(UnitEnumTest, UnknownTextListsTheTextsInOrder) {
  auto single = from_json<Single>(Json("Only"));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().text(), "unknown variant `Only`, expected `only`");
  auto pair = from_json<Hand>(Json("up"));
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().text(), "unknown variant `up`, expected `left` or `right`");
  auto shade = from_json<Shade>(Json(" dark"));
  ASSERT_FALSE(shade.has_value());
  EXPECT_EQ(shade.error().text(), "unknown variant ` dark`, expected one of `light`, `mid-tone`, `dark`");
  auto empty = from_json<Shade>(Json(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "unknown variant ``, expected one of `light`, `mid-tone`, `dark`");
  // The text is quoted as received: nothing is escaped.
  auto quoted = from_json<Hand>(Json("a\"b\n"));
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().text(), "unknown variant `a\"b\n`, expected `left` or `right`");
}

// From parsed values no position is added. A wrong kind of value names its type, a map without
// exactly one key is an invalid value, an unknown key reads like an unknown string, and a non-null
// value under a known key must be unit.
TEST(UnitEnumTest, RefusesOtherValuesFromJsonValuesAndBufferedContent) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"dark\"]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"dark":null,"light":null})", "invalid value: map, expected map with a single key"},
      {R"({"dim":null})", "unknown variant `dim`, expected one of `light`, `mid-tone`, `dark`"},
      {R"({"dark":1})", "invalid type: integer `1`, expected unit"},
      {R"({"dark":{}})", "invalid type: map, expected unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // All three paths must give the same positionless text, including from_buffered_text.
    for (auto result : {from_json<Shade>(parsed(c.text)), from_buffered<Shade>(parsed(c.text)),
                        from_buffered_text<Shade>(c.text)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// Straight from text, a value that starts neither a string nor an object is a syntax error at its
// first byte after whitespace: "  null" fails at column 3, and empty input at column 0. Other
// places fall on the last byte read: the closing quote of "dim" is column 5, and the 1 in
// {"dark":1} is column 9.
TEST(UnitEnumTest, RefusesOtherValuesReadStraightFromText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"1", "expected value at line 1 column 1"},
      {"  null", "expected value at line 1 column 3"},
      {"[\"dark\"]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"dim\"", "unknown variant `dim`, expected one of `light`, `mid-tone`, `dark` at line 1 column 5"},
      // A second key is a syntax error at its comma.
      {R"({"dark":null,"light":null})", "expected value at line 1 column 12"},
      {R"({"dark":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"dark":null)", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = from_text<Shade>(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// For Lamp an empty object, with or without inner spaces, reads as unit, while a non-empty object,
// an array or a number under a known key is still refused. The key is checked first, so {"dim":{}}
// reports the unknown variant.
TEST(UnitEnumTest, EmptyObjectStandsForNullWhereTheEnumerationSaysSo) {
  struct Case {
    std::string_view text;
    std::optional<Lamp> lamp;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {R"("off")", Lamp::off, ""},
      {R"({"off":null})", Lamp::off, ""},
      {R"({"off":{}})", Lamp::off, ""},
      {R"({"on": { } })", Lamp::on, ""},
      {R"({"off":{"x":null}})", std::nullopt, "invalid type: map, expected unit"},
      {R"({"off":[]})", std::nullopt, "invalid type: sequence, expected unit"},
      {R"({"off":0})", std::nullopt, "invalid type: integer `0`, expected unit"},
      {R"({"dim":{}})", std::nullopt, "unknown variant `dim`, expected `on` or `off`"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (auto result : {from_json<Lamp>(parsed(c.text)), from_buffered<Lamp>(parsed(c.text)),
                        from_buffered_text<Lamp>(c.text)}) {
      if (c.lamp) {
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(*result, *c.lamp);
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.error);
      }
    }
  }
  // Straight from text the same forms read; a non-empty object is placed after it.
  auto empty = encoding::from_text<Lamp>(R"({"on":{}})");
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(*empty, Lamp::on);
  // The inner map is read in full before it is refused, so column 13 is its closing brace.
  auto full = encoding::from_text<Lamp>(R"({"on":{"a":1}})");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "invalid type: map, expected unit at line 1 column 13");
  // Other enumerations keep refusing the empty object.
  auto shade = encoding::from_json<Shade>(parsed(R"({"dark":{}})"));
  ASSERT_FALSE(shade.has_value());
  EXPECT_EQ(shade.error().text(), "invalid type: map, expected unit");
}

TEST(UnitEnumTest, NamesAreOnlyForMessages) {
  static_assert(encoding::NamedUnitEnum<Shade>);
  static_assert(!encoding::NamedUnitEnum<Hand>);
  EXPECT_EQ(encoding::camel_case_name(Shade::light), "Light");
  EXPECT_EQ(encoding::camel_case_name(Shade::mid_tone), "MidTone");
  EXPECT_EQ(encoding::camel_case_name(Shade::dark), "Dark");
  // A name is not a text: it is never read.
  auto by_name = from_json<Shade>(Json("MidTone"));
  ASSERT_FALSE(by_name.has_value());
  EXPECT_EQ(by_name.error().text(), "unknown variant `MidTone`, expected one of `light`, `mid-tone`, `dark`");
}

}  // namespace
}  // namespace agent_proto
