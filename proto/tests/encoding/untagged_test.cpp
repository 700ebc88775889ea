/*
 * Tests an untagged codec for Member, a variant of a plain string or a Nested record, which tries
 * each alternative in turn and keeps the first that reads. When none reads, the error names the
 * type given by the Untagged specialisation, while syntax errors in the source pass through
 * unchanged. Writing emits whichever alternative the variant holds, with no tag.
 */
#include "agent_proto/encoding/untagged.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/record_impl.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/sources.hpp"

namespace agent_proto {
namespace {

using test_support::parsed;

// A member of a group: a name, or a nested group under an id.
struct Nested {
  std::string id;
  std::string group;
  friend bool operator==(const Nested&, const Nested&) = default;
};

// Inheriting the variant's constructors lets the cases build a Member straight from a string or a
// Nested.
struct Member : std::variant<std::string, Nested> {
  using variant::variant;
};

}  // namespace

template <>
struct encoding::Codec<Nested> : encoding::RecordCodec<Nested> {};
template <>
struct encoding::Fields<Nested> {
  static constexpr auto value = encoding::record("Nested", encoding::field("id", &Nested::id),
                                                 encoding::field("group", &Nested::group));
};
template <>
struct encoding::Untagged<Member> {
  // This name is what the "did not match any variant of untagged enum" message ends with.
  static constexpr std::string_view name = "Member";
};
template <>
struct encoding::Codec<Member> : encoding::UntaggedCodec<Member> {};

namespace {

using encoding::from_json;
using encoding::from_text;

TEST(UntaggedTest, TakesTheFirstFormThatReads) {
  struct Case {
    std::string_view text;
    Member expected;
  };
  // The record reads from an object, skipping the unknown key "other", and also from an array that
  // gives the fields in declaration order, id then group.
  const std::vector<Case> cases = {
      {R"("worker")", Member(std::string("worker"))},
      {R"({"id":"a","group":"g","other":1})", Member(Nested{"a", "g"})},
      {R"(["a","g"])", Member(Nested{"a", "g"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(from_json<Member>(parsed(c.text)).value(), c.expected);
    EXPECT_EQ(from_text<Member>(c.text).value(), c.expected);
  }
}

TEST(UntaggedTest, ValueThatFitsNoFormFailsWithTheTypeName) {
  // Each value fails every alternative: {"id":"a"} lacks group, and {"id":1,...} has an id of the
  // wrong type.
  for (const std::string_view text : {"3", "null", "true", "[]", R"({"id":"a"})", R"({"id":1,"group":"g"})"}) {
    SCOPED_TRACE(text);
    auto from_value = from_json<Member>(parsed(text));
    ASSERT_FALSE(from_value.has_value());
    EXPECT_EQ(from_value.error().text(), "data did not match any variant of untagged enum Member");
    auto direct = from_text<Member>(text);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message(), "data did not match any variant of untagged enum Member");
  }
  // Inside a sequence the error gets the place of the failing element: column 7 is the 5.
  auto placed = from_text<std::vector<Member>>(R"(["a", 5])");
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().text(), "data did not match any variant of untagged enum Member at line 1 column 7");
}

TEST(UntaggedTest, FormsReadBufferedContent) {
  // A repeated key inside the object form is seen in text, so the object form does not read.
  const std::string text = R"({"id":"a","id":"b","group":"g"})";
  // In the parsed value the later "id" has replaced the earlier one, so the object reads with id
  // "b".
  EXPECT_EQ(from_json<Member>(parsed(text)).value(), Member(Nested{"b", "g"}));
  auto direct = from_text<Member>(text);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "data did not match any variant of untagged enum Member");
  // Syntax errors are not forms failing: they keep their own text.
  auto syntax = from_text<Member>(R"({"id":"a",})");
  ASSERT_FALSE(syntax.has_value());
  // Column 11 is the closing brace that follows the trailing comma.
  EXPECT_EQ(syntax.error().text(), "trailing comma at line 1 column 11");
}

TEST(UntaggedTest, WritesTheFormItHolds) {
  const std::vector<Member> members = {Member(std::string("w")), Member(Nested{"a", "g"})};
  EXPECT_EQ(encoding::to_text(members), R"(["w",{"id":"a","group":"g"}])");
  // The text writer keeps declaration order, id then group, while the dumped JSON value lists
  // group before id.
  EXPECT_EQ(json::dump(encoding::to_json(members)), R"(["w",{"group":"g","id":"a"}])");
}

}  // namespace
}  // namespace agent_proto
