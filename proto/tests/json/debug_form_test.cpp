/*
 * Tests debug_form, debug_list and debug_quoted, which render a Json value in a tagged form such
 * as Number(1) or String("x") for diagnostics. Inputs are parsed from JSON text with
 * test_support::parsed first.
 */
#include "agent_proto/json/debug_form.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sources.hpp"

namespace agent_proto::json {
namespace {

using test_support::parsed;

TEST(DebugFormTest, WritesEveryKindOfValue) {
  struct Case {
    std::string_view value;
    std::string_view form;
  };
  // Floats keep their fraction, so 3.0 prints as Number(3.0) and stays apart from an integer.
  // Object members print sorted by key, so the last case, given b then a, prints a first.
  const std::vector<Case> cases = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"false", "Bool(false)"},
      {"1", "Number(1)"},
      {"-2", "Number(-2)"},
      {"1.5", "Number(1.5)"},
      {"3.0", "Number(3.0)"},
      {R"("low")", R"(String("low"))"},
      {"[]", "Array []"},
      {R"(["low","high"])", R"(Array [String("low"), String("high")])"},
      {"{}", "Object {}"},
      {R"({"b":[null],"a":{"c":1}})", R"(Object {"a": Object {"c": Number(1)}, "b": Array [Null]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(debug_form(parsed(c.value)), c.form);
  }
}

TEST(DebugFormTest, WritesListsWithoutTheirKind) {
  EXPECT_EQ(debug_list(parsed(R"(["low","high"])")), R"([String("low"), String("high")])");
  EXPECT_EQ(debug_list(parsed("[]")), "[]");
  // debug_list drops the Array tag only for arrays and gives the full form for any other value.
  EXPECT_EQ(debug_list(parsed("1")), "Number(1)");
}

TEST(DebugFormTest, QuotesTextsWithEscapes) {
  struct Case {
    std::string text;
    std::string_view quoted;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"a b", R"("a b")"},
      {"\u00a0\u2028\u200b", R"("\u{a0}\u{2028}\u{200b}")"},
      {"é😀", R"("é😀")"},
      {"\xff", R"("\u{fffd}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quoted(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace agent_proto::json
