/*
 * Checks BufferedCodec wrapped around the record codec of Holder. Because of the wrapper, Holder's
 * content is read as buffered content even when the source is a JSON value or text. The first test
 * shows that records nested inside it (Pair2) then report errors in buffered content's terms:
 * surplus elements, duplicate keys and syntax errors, each with its text position where the source
 * has one. The second test reads the same text from all four Source kinds, mixing array and object
 * forms, and checks that writing matches the plain record.
 */
#include "agent_proto/encoding/buffered.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

// Two required fields, so its array form must hold exactly two elements.
struct Pair2 {
  std::string a;
  std::string b;
  friend bool operator==(const Pair2&, const Pair2&) = default;
};

// An outer record whose whole content is read as buffered content.
struct Holder {
  std::vector<Pair2> pairs;
  friend bool operator==(const Holder&, const Holder&) = default;
};

}  // namespace

template <>
struct encoding::Codec<Pair2> : encoding::RecordCodec<Pair2> {};
template <>
struct encoding::Fields<Pair2> {
  static constexpr auto value =
      encoding::record("Pair2", encoding::field("a", &Pair2::a), encoding::field("b", &Pair2::b));
};
template <>
struct encoding::Codec<Holder> : encoding::BufferedCodec<encoding::RecordCodec<Holder>> {};
template <>
struct encoding::Fields<Holder> {
  static constexpr auto value = encoding::record("Holder", encoding::field("pairs", &Holder::pairs).defaulted());
};

namespace {

using test_support::Source;

TEST(BufferedCodecTest, NestedRecordsFollowTheRulesOfBufferedContent) {
  struct Case {
    std::string_view name;
    Source source;
    std::string_view text;
    std::string_view error;
  };
  // A surplus element from a JSON value gets the buffered wording "expected 2 elements in
  // sequence", not the array wording the record test gets from a plain value. Text sources add the
  // position.
  const std::vector<Case> cases = {
      {"SurplusElementFromValue", Source::value, R"({"pairs":[["x","y","z"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"SurplusElementFromText", Source::text, R"({"pairs":[["x","y","z"]]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 25"},
      {"RepeatedKeyInText", Source::text, R"({"pairs":[{"a":"x","a":"y","b":"z"}]})",
       "duplicate field `a` at line 1 column 37"},
      {"SyntaxErrorKeepsItsPlace", Source::text, R"({"pairs":[{"a" "x"}]})", "expected `:` at line 1 column 16"},
      {"OuterRecordToo", Source::value, R"([[],1])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = test_support::read_from<Holder>(c.source, c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().text(), c.error);
  }
}

TEST(BufferedCodecTest, ReadsAndWritesLikeTheRecord) {
  const Holder expected{{{"x", "y"}, {"p", "q"}}};
  for (Source source : {Source::value, Source::buffered, Source::text, Source::buffered_text}) {
    // The first pair uses array form and the second uses object form with keys reversed; both must
    // yield {"p","q"}.
    auto value = test_support::read_from<Holder>(source, R"({"pairs":[["x","y"],{"b":"q","a":"p"}]})");
    ASSERT_TRUE(value.has_value()) << value.error().text();
    EXPECT_EQ(*value, expected);
  }
  // Declaration order and sorted order agree for these keys, so the value writer and the text
  // writer give the same string.
  EXPECT_EQ(json::dump(encoding::to_json(expected)), R"({"pairs":[{"a":"x","b":"y"},{"a":"p","b":"q"}]})");
  EXPECT_EQ(encoding::to_text(expected), R"({"pairs":[{"a":"x","b":"y"},{"a":"p","b":"q"}]})");
}

}  // namespace
}  // namespace agent_proto
