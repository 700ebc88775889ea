/*
 * Checks Boxed<T> and how a boxed field is read and written. Chain can hold a record of its own
 * type only through Boxed inside std::optional, or through a vector. The tests cover three things:
 * copying and assigning give independent values, a moved-from box can still be copied from and
 * assigned to, and reading and writing a Chain gives the same JSON as if the boxed value were
 * stored inline.
 */
#include "agent_proto/encoding/boxed.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

// A record that holds a record of its own type.
struct Chain {
  std::string name;
  // An absent `next` is left out when written: the first case reads {"name":"a"} and writes no
  // "next" key.
  std::optional<Boxed<Chain>> next;
  // Defaulted, so a missing key reads as an empty vector; the written output always carries
  // "branches":[].
  std::vector<Chain> branches;
};

}  // namespace

template <>
struct encoding::Codec<Chain> : encoding::RecordCodec<Chain> {};
template <>
struct encoding::Fields<Chain> {
  // `json::dump` writes keys sorted, so "branches" comes before "name" in every expected output
  // even though `name` is declared first.
  static constexpr auto value = encoding::record("Chain", encoding::field("name", &Chain::name),
                                                 encoding::field("next", &Chain::next),
                                                 encoding::field("branches", &Chain::branches).defaulted());
};

namespace {

using test_support::parsed;

TEST(BoxedTest, CopiesTheValueItHolds) {
  Boxed<std::string> original = std::string("a");
  Boxed<std::string> copy = original;
  *copy = "b";
  EXPECT_EQ(*original, "a");
  EXPECT_EQ(*copy, "b");
  // Assignment copies the held string, so writing "c" through `copy` afterwards leaves `original`
  // at "b".
  original = copy;
  *copy = "c";
  EXPECT_EQ(*original, "b");
  EXPECT_EQ(original->size(), 1U);
  // A default-constructed box holds an empty string, so it can be dereferenced.
  EXPECT_EQ(*Boxed<std::string>(), "");
}

TEST(BoxedTest, MovedFromBoxCanBeCopiedAndAssignedAgain) {
  Boxed<std::string> source = std::string("x");
  Boxed<std::string> target = std::move(source);
  EXPECT_EQ(*target, "x");
  // `source` has been moved from; copying it must still work, and the copy is then overwritten
  // from `target`.
  Boxed<std::string> empty_copy = source;  // NOLINT(bugprone-use-after-move): the case under test
  empty_copy = target;
  EXPECT_EQ(*empty_copy, "x");
  // Assigning into the moved-from box itself must also restore a readable value.
  source = target;
  EXPECT_EQ(*source, "x");
}

TEST(BoxedTest, IsReadAndWrittenAsTheValueItHolds) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // The second case nests `next` as the array ["c",null]: positional form with name "c" and next
  // null, with `branches` defaulted. It is written back in object form.
  const std::vector<Case> cases = {
      {R"({"name":"a"})", R"({"branches":[],"name":"a"})"},
      {R"({"name":"a","next":{"name":"b","next":["c",null]}})",
       R"({"branches":[],"name":"a","next":{"branches":[],"name":"b","next":{"branches":[],"name":"c"}}})"},
      {R"({"name":"a","next":null,"branches":[{"name":"x","next":{"name":"y"}}]})",
       R"({"branches":[{"branches":[],"name":"x","next":{"branches":[],"name":"y"}}],"name":"a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = encoding::from_json<Chain>(parsed(c.text));
    ASSERT_TRUE(chain.has_value()) << chain.error().text();
    EXPECT_EQ(json::dump(encoding::to_json(*chain)), c.written);
    auto from_text = encoding::from_text<Chain>(c.text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(json::dump(encoding::to_json(*from_text)), c.written);
  }
  // The bad `name` sits one box deep, yet the error text is just the string type error, with no
  // path.
  auto bad = encoding::from_json<Chain>(parsed(R"({"name":"a","next":{"name":1}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace agent_proto
