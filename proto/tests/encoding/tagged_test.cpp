/*
 * Exercises the internally tagged encoding of a std::variant. Shape names its alternative under
 * the key `kind`, using lowercase texts in alternative order, and each alternative lists its own
 * fields as a struct variant. The tests read Shape four ways: from a parsed value, from text, and
 * through the two buffered readers. Where all four are compared, they must give the same values
 * and the same error messages. Further tests cover reading with a tag supplied from outside, the
 * positions text errors report, the key order of written output, and an enumeration Mark that can
 * only be written.
 */
#include "agent_proto/encoding/tagged.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/tagged_impl.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::parsed;

struct Circle {
  // The field is not marked defaulted, so a Circle without `radius` is refused with `missing field
  // `radius``.
  double radius = 0.0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Rect {
  std::uint32_t width = 0;
  // Height is defaulted, so a read that omits it keeps this 1: `["rect",3]` reads as Rect{3, 1}.
  std::uint32_t height = 1;
  friend bool operator==(const Rect&, const Rect&) = default;
};
// Having no fields, Dot ignores any keys beside the tag, as `{"kind":"dot","radius":1}` shows.
struct Dot {
  friend bool operator==(const Dot&, const Dot&) = default;
};

// Alternative order fixes the indices 0, 1, 2 that the buffered readers accept in place of a tag
// text, so `"kind":1` selects Rect.
struct Shape : std::variant<Circle, Rect, Dot> {
  using variant::variant;
};

// The same variants in an enumeration that is only ever written.
struct Mark : std::variant<Circle, Dot> {
  using variant::variant;
};

// A record holding tagged values, to see them nested.
struct Drawing {
  std::vector<Shape> shapes;
  friend bool operator==(const Drawing&, const Drawing&) = default;
};

}  // namespace

template <>
struct encoding::Tagged<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag = "kind";
  // These texts pair with the alternatives by position; reordering either side changes which
  // alternative each text or index reads and writes.
  static constexpr std::array<std::string_view, 3> texts{"circle", "rect", "dot"};
};
template <>
struct encoding::Codec<Shape> : encoding::TaggedCodec<Shape> {};
template <>
struct encoding::Fields<Circle> {
  static constexpr auto value = encoding::struct_variant("Shape::Circle", encoding::field("radius", &Circle::radius));
};
template <>
struct encoding::Fields<Rect> {
  // Only `width` is required; the name `Shape::Rect` is what length errors for the array form
  // report, as in `expected struct variant Shape::Rect with 2 elements`.
  static constexpr auto value = encoding::struct_variant("Shape::Rect", encoding::field("width", &Rect::width),
                                                         encoding::field("height", &Rect::height).defaulted());
};
template <>
struct encoding::Fields<Dot> {
  // An empty field list, so the array form allows nothing after the tag: `["dot",1]` fails with
  // `expected 0 elements in sequence`.
  static constexpr auto value = encoding::struct_variant("Shape::Dot");
};
template <>
struct encoding::Tagged<Mark> {
  static constexpr std::string_view name = "Mark";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> texts{"ring", "point"};
};
template <>
struct encoding::Codec<Mark> : encoding::TaggedCodec<Mark, encoding::Access::write_only> {};
template <>
struct encoding::Codec<Drawing> : encoding::RecordCodec<Drawing> {};
template <>
struct encoding::Fields<Drawing> {
  static constexpr auto value = encoding::record("Drawing", encoding::field("shapes", &Drawing::shapes));
};

namespace {

using encoding::from_buffered;
using encoding::from_buffered_text;
using encoding::from_json;
using encoding::from_text;

// The tag is looked for across the whole object, so fields met before it are still read into the
// chosen alternative.
TEST(TaggedTest, TagMayStandAnywhere) {
  for (const std::string_view text : {R"({"kind":"rect","width":3,"height":4})", R"({"width":3,"kind":"rect","height":4})",
                                      R"({"width":3,"height":4,"kind":"rect"})"}) {
    SCOPED_TRACE(text);
    const Shape expected = Rect{3, 4};
    EXPECT_EQ(from_json<Shape>(parsed(text)).value(), expected);
    EXPECT_EQ(from_text<Shape>(text).value(), expected);
    EXPECT_EQ(from_buffered_text<Shape>(text).value(), expected);
  }
}

// In the array form the first element is the tag text and the rest fill the variant's fields by
// position; trailing fields that are absent fall back to their defaults.
TEST(TaggedTest, ReadsTheArrayFormAndDefaults) {
  EXPECT_EQ(from_json<Shape>(parsed(R"(["rect",3])")).value(), Shape(Rect{3, 1}));
  EXPECT_EQ(from_text<Shape>(R"(["circle",0.5])").value(), Shape(Circle{0.5}));
  EXPECT_EQ(from_json<Shape>(parsed(R"({"kind":"dot","radius":1})")).value(), Shape(Dot{}));
  EXPECT_EQ(from_json<Shape>(parsed(R"(["dot"])")).value(), Shape(Dot{}));
}

TEST(TaggedTest, RefusesWithTheSameTextsFromEverySource) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // `[]` reports the missing tag just as `{}` does. In `["circle",1,2]` the reported length 2
  // counts only the elements after the tag. A bare string or number fails as not being an
  // internally tagged enum at all.
  const std::vector<Case> cases = {
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"radius":1})", "missing field `kind`"},
      {R"({"kind":"Circle","radius":1})", "unknown variant `Circle`, expected one of `circle`, `rect`, `dot`"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"circle"})", "missing field `radius`"},
      {R"({"kind":"circle","radius":"big"})", "invalid type: string \"big\", expected f64"},
      {R"(["rect"])", "invalid length 0, expected struct variant Shape::Rect with 2 elements"},
      {R"(["circle",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["dot",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (auto result : {from_json<Shape>(parsed(c.text)), from_buffered<Shape>(parsed(c.text)),
                        from_buffered_text<Shape>(c.text), from_text<Shape>(c.text)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Only the buffered readers accept an integer tag, taking it as a variant index: 1 is Rect (width
// 2, height defaulted to 1), and `[2]` is Dot. The value reader and the direct text reader reject
// the same input.
TEST(TaggedTest, TagMayBeAPositionOnlyInBufferedContent) {
  const std::string text = R"({"kind":1,"width":2})";
  EXPECT_EQ(from_buffered<Shape>(parsed(text)).value(), Shape(Rect{2, 1}));
  EXPECT_EQ(from_buffered_text<Shape>(text).value(), Shape(Rect{2, 1}));
  EXPECT_EQ(from_buffered<Shape>(parsed(R"([2])")).value(), Shape(Dot{}));

  auto from_value = from_json<Shape>(parsed(text));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().text(), "invalid type: integer `1`, expected variant identifier");
  auto direct = from_text<Shape>(text);
  ASSERT_FALSE(direct.has_value());
  // Column 9 is where the integer `1` ends in `{"kind":1`.
  EXPECT_EQ(direct.error().text(), "invalid type: integer `1`, expected variant identifier at line 1 column 9");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Index 3 is past the three alternatives, so it is an invalid value; negative and floating
  // numbers are not indices at all and fail as the wrong type.
  for (const auto& c : std::vector<Case>{
           {R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
           {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
           {R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
       }) {
    SCOPED_TRACE(c.text);
    for (auto result : {from_buffered<Shape>(parsed(c.text)), from_buffered_text<Shape>(c.text)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

// A parsed value keeps one `kind`, the later one here, so from_json reads Dot. The text reader
// sees both keys and stops at the end of the second, column 34.
TEST(TaggedTest, RepeatedKeysAreSeenInTextOnly) {
  const std::string repeated_tag = R"({"kind":"circle","radius":1,"kind":"dot"})";
  EXPECT_EQ(from_json<Shape>(parsed(repeated_tag)).value(), Shape(Dot{}));
  auto tag_twice = from_text<Shape>(repeated_tag);
  ASSERT_FALSE(tag_twice.has_value());
  EXPECT_EQ(tag_twice.error().text(), "duplicate field `kind` at line 1 column 34");

  // The variant's own fields are held back and read as buffered content, which keeps both.
  const std::string repeated_field = R"({"kind":"circle","radius":1,"radius":2})";
  EXPECT_EQ(from_json<Shape>(parsed(repeated_field)).value(), Shape(Circle{2}));
  // Column 39 is the closing brace: the held-back fields are only read once the whole object has
  // been scanned, so the duplicate is found there.
  auto field_twice = from_text<Shape>(repeated_field);
  ASSERT_FALSE(field_twice.has_value());
  EXPECT_EQ(field_twice.error().text(), "duplicate field `radius` at line 1 column 39");
}

// Errors from the chosen variant's fields are reported at the end of the tagged object: column 17
// is its closing brace, before the trailing space.
TEST(TaggedTest, FailureInsideTheVariantIsPlacedAfterTheTaggedValue) {
  auto top = from_text<Shape>(R"({"kind":"circle"} )");
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().text(), "missing field `radius` at line 1 column 17");

  // Column 52 is the closing brace of the second shape, not the `-1` inside it.
  auto nested = from_text<Drawing>(R"({"shapes":[{"kind":"dot"},{"kind":"rect","width":-1}]})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().text(), "invalid value: integer `-1`, expected u32 at line 1 column 52");

  // Syntax inside the variant is checked while the tag is looked for, with its own position.
  auto syntax = from_text<Shape>(R"({"kind":"circle","radius":1e999})");
  ASSERT_FALSE(syntax.has_value());
  // Column 31 is the end of `1e999` itself, unlike the field errors above, which point at the
  // closing brace.
  EXPECT_EQ(syntax.error().text(), "number out of range at line 1 column 31");
}

// Inside a Drawing read from a parsed value, `["rect",1,2,3]` has three values after the tag for
// Rect's two fields. The message takes the same sequence form as the top-level `["circle",1,2]`
// case.
TEST(TaggedTest, NestedInARecordReadFromAValueTheVariantIsBuffered) {
  auto surplus = from_json<Drawing>(parsed(R"({"shapes":[["rect",1,2,3]]})"));
  ASSERT_FALSE(surplus.has_value());
  EXPECT_EQ(surplus.error().text(), "invalid length 3, expected 2 elements in sequence");
}

// read_named takes the variant text as an argument and reads only the fields from the content
// object. A `kind` key inside the content is skipped like any other unknown key, so
// ContentTagIsSkipped yields a Circle from the `circle` argument.
TEST(TaggedTest, ReadNamedTakesTheTagFromOutsideTheContent) {
  struct Case {
    std::string_view name;
    std::string_view tag;
    std::string_view content;
    Shape expected;
  };
  const std::vector<Case> cases = {
      {"FieldsOnly", "rect", R"({"width":3,"height":4})", Rect{3, 4}},
      {"DefaultsApply", "rect", R"({"width":3})", Rect{3, 1}},
      {"ContentTagIsSkipped", "circle", R"({"kind":"rect","radius":2})", Circle{2.0}},
      {"UnknownKeysAreSkipped", "dot", R"({"radius":"x","other":[1]})", Dot{}},
      {"EmptyObject", "dot", "{}", Dot{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shape = encoding::TaggedCodec<Shape>::read_named(c.tag, parsed(c.content));
    ASSERT_TRUE(shape.has_value()) << shape.error().text();
    EXPECT_EQ(*shape, c.expected);
  }
}

// The text is matched before the content is examined, so `square` fails as unknown even with
// non-object content. The content must be an object; the array form is refused here.
TEST(TaggedTest, ReadNamedRefusals) {
  struct Case {
    std::string_view name;
    std::string_view tag;
    std::string_view content;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"UnknownText", "Rect", "{}", "unknown variant `Rect`, expected one of `circle`, `rect`, `dot`"},
      {"EmptyText", "", "{}", "unknown variant ``, expected one of `circle`, `rect`, `dot`"},
      {"UnknownTextBeforeContent", "square", "7", "unknown variant `square`, expected one of `circle`, `rect`, `dot`"},
      {"ArrayContent", "rect", "[3,4]", "invalid type: sequence, expected internally tagged enum Shape"},
      {"NullContent", "dot", "null", "invalid type: null, expected internally tagged enum Shape"},
      {"VariantFieldMissing", "circle", R"({"kind":"circle"})", "missing field `radius`"},
      {"VariantFieldOfWrongKind", "rect", R"({"width":-1})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shape = encoding::TaggedCodec<Shape>::read_named(c.tag, parsed(c.content));
    ASSERT_FALSE(shape.has_value());
    EXPECT_EQ(shape.error().text(), c.error);
  }
}

// to_text writes the tag first and then the fields in declaration order. The dumped value lists
// its keys sorted, so `height` comes before `kind`. Both forms read back to the same Drawing.
TEST(TaggedTest, WritesTheTagFirstInTextAndSortedInValues) {
  const Drawing drawing{{Rect{3, 4}, Circle{1.0}, Dot{}}};
  EXPECT_EQ(encoding::to_text(drawing),
            R"({"shapes":[{"kind":"rect","width":3,"height":4},{"kind":"circle","radius":1.0},{"kind":"dot"}]})");
  EXPECT_EQ(json::dump(encoding::to_json(drawing)),
            R"({"shapes":[{"height":4,"kind":"rect","width":3},{"kind":"circle","radius":1.0},{"kind":"dot"}]})");
  EXPECT_EQ(from_text<Drawing>(encoding::to_text(drawing)).value(), drawing);
  EXPECT_EQ(from_json<Drawing>(encoding::to_json(drawing)).value(), drawing);
  // tag_text_of gives the text of the alternative held, without writing anything.
  EXPECT_EQ(encoding::tag_text_of(Shape(Circle{})), "circle");
}

// True when Codec<T> has a read taking a value input. Together with the next concept, it tells
// readable enumerations from write-only ones at compile time.
template <class T>
concept ReadableFromValue = requires(encoding::ValueIn in) { encoding::Codec<T>::read(in); };
template <class T>
concept ReadableFromText = requires(encoding::TextIn in) { encoding::Codec<T>::read(in); };

// Mark uses the key `type` and its own texts for the same Circle and Dot types, so one alternative
// type carries different tags in different enumerations.
TEST(TaggedTest, WriteOnlyEnumerationWritesAndHasNoReader) {
  static_assert(ReadableFromValue<Shape> && ReadableFromText<Shape>);
  static_assert(!ReadableFromValue<Mark> && !ReadableFromText<Mark>);
  EXPECT_EQ(encoding::to_text(Mark(Circle{0.5})), R"({"type":"ring","radius":0.5})");
  EXPECT_EQ(json::dump(encoding::to_json(Mark(Circle{2.0}))), R"({"radius":2.0,"type":"ring"})");
  EXPECT_EQ(encoding::to_text(Mark(Dot{})), R"({"type":"point"})");
  EXPECT_EQ(json::dump(encoding::to_json(Mark(Dot{}))), R"({"type":"point"})");
}

}  // namespace
}  // namespace agent_proto
