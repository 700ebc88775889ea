/*
 * Checks RecordCodec through two records. Probe uses every field modifier: defaulted,
 * omit_if_empty, omit_if_false, alias and null_if_absent. Plain is marked objects_only.
 * `expect_reads` reads one text from a JSON value, from buffered content and straight from text,
 * and requires the same Probe from all three. Other tests compare errors, whose wording and
 * position suffix depend on the source. Covered cases are key order and unknown keys, defaults
 * versus null, repeated keys, aliases, the positional array form and its length errors, the
 * nesting limit, and the key order each writer uses.
 */
#include "agent_proto/encoding/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::parsed;

// A record that uses every kind of field declaration.
struct Probe {
  std::string name;
  // A missing "count" key leaves this 7; an explicit null is refused.
  std::uint32_t count = 7;
  std::optional<std::string> note;
  // Required but typed Json, so "payload":null counts as present, while a missing key is an error.
  Json payload;
  std::vector<std::string> tags;
  bool flag = false;
  std::string label;
  std::map<std::string, std::uint64_t> limits;
  // With null_if_absent, an absent place is still written, as null.
  std::optional<std::string> place;

  friend bool operator==(const Probe&, const Probe&) = default;
};

// A record read only from its object form.
struct Plain {
  std::string name;
  std::optional<std::uint32_t> size;

  friend bool operator==(const Plain&, const Plain&) = default;
};

}  // namespace

template <>
struct encoding::Codec<Plain> : encoding::RecordCodec<Plain> {};

template <>
struct encoding::Fields<Plain> {
  static constexpr auto value = encoding::record("Plain",
      encoding::field("name", &Plain::name),
      encoding::field("size", &Plain::size)).objects_only();
};

template <>
struct encoding::Codec<Probe> : encoding::RecordCodec<Probe> {};

template <>
struct encoding::Fields<Probe> {
  // The declaration order sets both the positions of the array form and the key order of the text
  // writer. Its nine fields are the "9 elements" in length errors.
  static constexpr auto value = encoding::record("Probe",
      encoding::field("name", &Probe::name),
      encoding::field("count", &Probe::count).defaulted(),
      encoding::field("note", &Probe::note),
      encoding::field("payload", &Probe::payload),
      encoding::field("tags", &Probe::tags).defaulted().omit_if_empty(),
      encoding::field("flag", &Probe::flag).defaulted().omit_if_false(),
      encoding::field("label", &Probe::label).defaulted().omit_if_empty().alias("title"),
      encoding::field("limits", &Probe::limits).defaulted(),
      encoding::field("place", &Probe::place).defaulted().null_if_absent());
};

namespace {

using encoding::from_buffered;
using encoding::from_buffered_text;
using encoding::from_json;
using encoding::from_text;

// Reads `text` as a Probe from a JSON value, from buffered content and straight from text, and
// checks that all three agree with `expected`.
void expect_reads(std::string_view text, const Probe& expected) {
  SCOPED_TRACE(text);
  // Parsed once; the JSON value and buffered reads share it, and the direct read uses the raw
  // text.
  const Json value = parsed(text);
  auto from_value = from_json<Probe>(value);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_value, expected);
  auto from_buffer = from_buffered<Probe>(value);
  ASSERT_TRUE(from_buffer.has_value()) << from_buffer.error().text();
  EXPECT_EQ(*from_buffer, expected);
  auto direct = from_text<Probe>(text);
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(*direct, expected);
}

TEST(RecordTest, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  Probe expected;
  expected.name = "n";
  expected.payload = Json::array({1, "x"});
  expected.tags = {"a", "b"};
  expected.label = "L";
  expected.limits = {{"x", 1}};
  // The unknown key "zzz" is skipped with all its nesting. Keys match case-sensitively, so
  // "NAME":5 is ignored instead of failing as a wrong type.
  expect_reads(R"({"zzz":{"deep":[1,{"a":null}]},"payload":[1,"x"],"tags":["a","b"],"NAME":5,)"
               R"("limits":{"x":1},"label":"L","name":"n"})",
               expected);
}

TEST(RecordTest, MissingKeysTakeDefaultsOrBecomeAbsent) {
  Probe expected;
  expected.name = "n";
  // `note` is optional but not defaulted, yet a missing "note" still reads as absent; only `name`
  // and `payload` must appear.
  expect_reads(R"({"name":"n","payload":null})", expected);
  EXPECT_EQ(expected.count, 7u);
  EXPECT_FALSE(expected.note.has_value());
}

TEST(RecordTest, ReportsTheFirstMissingRequiredFieldInDeclarationOrder) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Fields are checked in declaration order. {"payload":1} still names `name`, and once `name` is
  // present the next missing required field is `payload`.
  const std::vector<Case> cases = {
      {"{}", "missing field `name`"},
      {R"({"payload":1})", "missing field `name`"},
      {R"({"name":"n","note":"x"})", "missing field `payload`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = from_json<Probe>(parsed(c.text));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

TEST(RecordTest, NullReadsAsAbsentOnlyForOptionalFields) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {R"({"name":"n","payload":null,"note":null,"place":null})", ""},
      {R"({"name":null,"payload":1})", "invalid type: null, expected a string"},
      // A default applies to a missing key, never to null.
      {R"({"name":"n","payload":1,"count":null})", "invalid type: null, expected u32"},
      {R"({"name":"n","payload":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"n","payload":1,"limits":null})", "invalid type: null, expected a map"},
      {R"({"name":"n","payload":1,"flag":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = from_json<Probe>(parsed(c.text));
    // For the single reading case, null must have become absent for both optional fields, and
    // payload must hold a Json null.
    if (c.error.empty()) {
      ASSERT_TRUE(value.has_value()) << value.error().text();
      EXPECT_FALSE(value->note.has_value());
      EXPECT_FALSE(value->place.has_value());
      EXPECT_TRUE(value->payload.is_null());
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().text(), c.error);
    }
  }
}

TEST(RecordTest, RepeatedKeyIsRefusedWhereTheReaderCanSeeIt) {
  const std::string text = R"({"name":"a","payload":1,"name":"b"})";
  // A JSON value keeps the last occurrence.
  auto from_value = from_json<Probe>(parsed(text));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->name, "b");
  // Text read straight, and buffered text, still hold both.
  auto direct = from_text<Probe>(text);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().text(), "duplicate field `name` at line 1 column 30");
  // Buffered text sees the repeat too, but its error carries no position.
  auto buffered = from_buffered_text<Probe>(text);
  ASSERT_FALSE(buffered.has_value());
  EXPECT_EQ(buffered.error().text(), "duplicate field `name`");
  // Also when the first value was null.
  auto after_null = from_text<Probe>(R"({"name":"a","payload":1,"note":null,"note":"x"})");
  ASSERT_FALSE(after_null.has_value());
  // Compared by message only, since the position isn't the point here.
  EXPECT_EQ(after_null.error().message(), "duplicate field `note`");
}

TEST(RecordTest, AliasReadsTheSameFieldAndCountsAsIt) {
  auto value = from_json<Probe>(parsed(R"({"name":"n","payload":1,"title":"T"})"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->label, "T");
  // An alias and the field's own key together count as a repeat, reported under the field's own
  // name.
  auto both = from_text<Probe>(R"({"name":"n","payload":1,"title":"T","label":"L"})");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "duplicate field `label`");
  // Written under its own key only.
  EXPECT_EQ(encoding::to_json(*value).count("title"), 0u);
  EXPECT_EQ(encoding::to_json(*value).at("label"), "T");
}

TEST(RecordTest, ReadsThePositionalArrayForm) {
  Probe expected;
  expected.name = "n";
  expected.count = 3;
  expected.payload = Json{{"a", 1}};
  // Four elements are enough because every later field is defaulted. The null at position 2 makes
  // `note` absent.
  expect_reads(R"(["n",3,null,{"a":1}])", expected);

  expected.tags = {"t"};
  expected.flag = true;
  expected.label = "L";
  expected.limits = {{"k", 2}};
  expected.place = "p";
  // All nine positions given, so every defaulted field takes the given value instead.
  expect_reads(R"(["n",3,null,{"a":1},["t"],true,"L",{"k":2},"p"])", expected);
}

TEST(RecordTest, ShortArrayNamesThePositionOfTheFirstMissingRequiredElement) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"[]", "invalid length 0, expected struct Probe with 9 elements"},
      // `count` has a default, so the missing `note` at position 2 is reported.
      {R"(["n"])", "invalid length 2, expected struct Probe with 9 elements"},
      {R"(["n",1,null])", "invalid length 3, expected struct Probe with 9 elements"},
  };
  // The length in each message is the position of the first missing required element, not the
  // array's size. ["n",1,null] has `note`, so it stops at `payload`, position 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = from_json<Probe>(parsed(c.text));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

TEST(RecordTest, SurplusArrayElementIsReportedBySource) {
  // Ten elements, one beyond Probe's nine fields.
  const std::string text = R"(["n",1,null,2,[],false,"",{},null,"extra"])";
  auto from_value = from_json<Probe>(parsed(text));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().text(), "invalid length 10, expected fewer elements in array");
  auto buffered = from_buffered<Probe>(parsed(text));
  ASSERT_FALSE(buffered.has_value());
  EXPECT_EQ(buffered.error().text(), "invalid length 10, expected 9 elements in sequence");
  auto buffered_text = from_buffered_text<Probe>(text);
  ASSERT_FALSE(buffered_text.has_value());
  EXPECT_EQ(buffered_text.error().text(), "invalid length 10, expected 9 elements in sequence");
  auto direct = from_text<Probe>(text);
  ASSERT_FALSE(direct.has_value());
  // Direct text reading takes nine elements, then reports the rest as trailing characters at
  // column 35.
  EXPECT_EQ(direct.error().text(), "trailing characters at line 1 column 35");
}

TEST(RecordTest, OtherKindsOfValueAreRefusedWithTheRecordName) {
  for (const std::string_view text : {"\"x\"", "1", "null", "true"}) {
    SCOPED_TRACE(text);
    auto value = from_json<Probe>(parsed(text));
    ASSERT_FALSE(value.has_value());
    // The expected text reuses json::Unexpected's description of the value, so it matches the
    // codec's wording for each kind.
    EXPECT_EQ(value.error().text(), "invalid type: " + json::Unexpected::of(parsed(text)).describe() +
                                        ", expected struct Probe");
  }
}

TEST(RecordTest, ObjectsOnlyRecordRefusesTheArrayFormAsAWrongType) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view from_value;  // empty: reads
    std::string_view from_text;
  };
  const std::vector<Case> cases = {
      {"Object", R"({"name":"n","size":3})", "", ""},
      {"FullArray", R"(["n",3])", "invalid type: sequence, expected struct Plain",
       "invalid type: sequence, expected struct Plain at line 1 column 0"},
      {"EmptyArray", "[]", "invalid type: sequence, expected struct Plain",
       "invalid type: sequence, expected struct Plain at line 1 column 0"},
      {"ArrayAfterWhiteSpace", "\n  [\"n\"]", "invalid type: sequence, expected struct Plain",
       "invalid type: sequence, expected struct Plain at line 2 column 2"},
      {"String", R"("n")", "invalid type: string \"n\", expected struct Plain",
       "invalid type: string \"n\", expected struct Plain at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = from_json<Plain>(parsed(c.text));
    // Buffered content is checked only in the failing cases, where it must give the same text as
    // the JSON value.
    auto buffered = from_buffered<Plain>(parsed(c.text));
    auto direct = from_text<Plain>(c.text);
    if (c.from_value.empty()) {
      ASSERT_TRUE(value.has_value()) << value.error().text();
      ASSERT_TRUE(direct.has_value()) << direct.error().text();
      EXPECT_EQ(*value, (Plain{"n", 3}));
      EXPECT_EQ(*direct, *value);
      continue;
    }
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.from_value);
    ASSERT_FALSE(buffered.has_value());
    EXPECT_EQ(buffered.error().text(), c.from_value);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().text(), c.from_text);
  }
}

TEST(RecordTest, TextErrorsCarryThePositionWhereTheyWereFound) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"n","payload":1,"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"({"name":"n","payload":1,"tags":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 37"},
      // A missing field is found at the end of the object.
      {"{\n  \"name\": \"n\"\n}", "missing field `payload` at line 3 column 1"},
      {R"(["n"])", "invalid length 2, expected struct Probe with 9 elements at line 1 column 5"},
      {R"("probe")", "invalid type: string \"probe\", expected struct Probe at line 1 column 7"},
      {R"({"name":"n","payload":1,"note":tru})", "expected ident at line 1 column 35"},
      {R"({"name":"n","payload":1} x)", "trailing characters at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = from_text<Probe>(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

TEST(RecordTest, JsonFieldReadFromTextKeepsTheNestingLimit) {
  // The record itself is one level; its payload may take the other 127.
  const std::string fits = R"({"name":"n","payload":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(from_text<Probe>(fits).has_value());
  const std::string too_deep = R"({"name":"n","payload":)" + std::string(128, '[') + std::string(128, ']') + "}";
  auto value = from_text<Probe>(too_deep);
  ASSERT_FALSE(value.has_value());
  // The 22 characters before the payload plus 128 brackets put the failure at column 150, on the
  // bracket that opens the 129th level.
  EXPECT_EQ(value.error().text(), "recursion limit exceeded at line 1 column 150");
}

TEST(RecordTest, WritesDeclarationOrderToTextAndSortedKeysToValues) {
  Probe probe;
  probe.name = "n";
  probe.payload = Json{{"b", 1}, {"a", 2.0}};
  // Text output follows declaration order and leaves out the empty tags, the false flag and the
  // empty label. It keeps count 7 and the empty limits, writes place as null, and skips the absent
  // note.
  EXPECT_EQ(encoding::to_text(probe), R"({"name":"n","count":7,"payload":{"a":2.0,"b":1},"limits":{},"place":null})");
  // The value writer sorts keys both in the record and inside the payload.
  EXPECT_EQ(json::dump(encoding::to_json(probe)),
            R"({"count":7,"limits":{},"name":"n","payload":{"a":2.0,"b":1},"place":null})");

  probe.note = "x";
  probe.tags = {"t"};
  probe.flag = true;
  probe.label = "L";
  probe.place = "p";
  EXPECT_EQ(encoding::to_text(probe),
            R"({"name":"n","count":7,"note":"x","payload":{"a":2.0,"b":1},"tags":["t"],"flag":true,"label":"L",)"
            R"("limits":{},"place":"p"})");
}

TEST(RecordTest, RoundTripsThroughEveryWriterAndReader) {
  Probe probe;
  // The round trip includes a non-ASCII letter and a newline, the largest u32 and u64, and an
  // empty but present note. It also includes an empty string inside tags, which must not make the
  // list count as empty.
  probe.name = "n\u00e9\n";
  probe.count = 4294967295u;
  probe.note = "";
  probe.payload = Json{{"x", Json::array({1.5, nullptr, -3})}};
  probe.tags = {"a", ""};
  probe.flag = true;
  probe.label = "L";
  probe.limits = {{"a", 18446744073709551615u}};
  expect_reads(encoding::to_text(probe), probe);
  expect_reads(json::dump(encoding::to_json(probe)), probe);
  // The indented layout must read back to the same Probe as the compact one.
  expect_reads(encoding::to_text(probe, json::Layout::indented), probe);
}

}  // namespace
}  // namespace agent_proto
