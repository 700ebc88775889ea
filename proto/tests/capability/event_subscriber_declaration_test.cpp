/*
 * Tests how EventSubscriberDeclaration is read from parsed JSON and refused on bad input.
 * expect_read gets a case name, a source kind, the input, the expected struct and, in some cases,
 * the exact text it should write back. expect_refused gets the exact error text instead of a
 * struct.
 */
#include "agent_proto/capability/event_subscriber_declaration.hpp"

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/cases.hpp"
#include "support/sources.hpp"

namespace agent_proto {

// Makes gtest print a failing declaration as its encoded text. maybe_unused covers runs where no
// assertion prints one.
[[maybe_unused]] static void PrintTo(const EventSubscriberDeclaration& d, std::ostream* os) {
  *os << encoding::to_text(d);
}

namespace {

using test_support::expect_read;
using test_support::expect_refused;
using test_support::Source;

TEST(EventSubscriberDeclarationTest, ReadsAndWritesBack) {
  // The description is optional: an absent or null description reads as nullopt and is left out on
  // write. The three-element array form fills name, pattern and description by position.
  // WithDescription shows that written keys come out sorted, whatever order they were read in.
  expect_read<EventSubscriberDeclaration>({
      {"NameAndPattern", Source::value, R"({"name":"audit","pattern":"dag.*"})",
       EventSubscriberDeclaration{"audit", "dag.*", std::nullopt}, R"({"name":"audit","pattern":"dag.*"})"},
      {"WithDescription", Source::value, R"({"pattern":"*","description":"all","name":"all"})",
       EventSubscriberDeclaration{"all", "*", "all"}, R"({"description":"all","name":"all","pattern":"*"})"},
      {"NullDescription", Source::value, R"({"name":"a","pattern":"p","description":null})",
       EventSubscriberDeclaration{"a", "p", std::nullopt}},
      {"ArrayOfThree", Source::value, R"(["a","p",null])", EventSubscriberDeclaration{"a", "p", std::nullopt}},
  });
}

TEST(EventSubscriberDeclarationTest, RefusesWithExactTexts) {
  // With both fields missing only `name` is reported, so the first missing field in declaration
  // order wins. A two-element array is refused because the array form needs all three slots, even
  // when the description is null.
  expect_refused<EventSubscriberDeclaration>({
      {"MissingPattern", Source::value, R"({"name":"a"})", "missing field `pattern`"},
      {"MissingBoth", Source::value, "{}", "missing field `name`"},
      {"NullPattern", Source::value, R"({"name":"a","pattern":null})", "invalid type: null, expected a string"},
      {"ArrayOfTwo", Source::value, R"(["a","p"])",
       "invalid length 2, expected struct EventSubscriberDeclaration with 3 elements"},
      {"Null", Source::value, "null", "invalid type: null, expected struct EventSubscriberDeclaration"},
  });
}

}  // namespace
}  // namespace agent_proto
