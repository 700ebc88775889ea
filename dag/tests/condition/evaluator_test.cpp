/*
 * Tests the condition evaluator. evaluate reads a condition text and decides it against node
 * outputs, which map a node name to JSON, and the run's input, reached through "$.". It returns
 * the decision or a BindingParseError. Operands are dotted paths, quoted texts, number, boolean
 * and null literals, len(...) and is_empty(...). These combine through comparisons, in, exists,
 * not, and and or. eval_value, resolve_path, loose_eq and eval_bool expose the steps that evaluate
 * relies on.
 */
#include "agent_dag/condition/evaluator.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace agent_dag::condition {
namespace {

using agent_proto::Json;
using Outputs = std::map<std::string, Json>;

// A text that does not parse records a test failure and yields an empty Json, so the test goes on.
Json read(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// The outputs every case here reads: node a has an object with n (the integer 3), s (a text of
// five characters, one of them two bytes long), l (the integers 1 and 2), z (null) and f
// (false); node b has the integer 2; no other node has an output.
Outputs base_outputs() {
  return {
      {"a", read(R"({"n": 3, "s": "h\u00e9llo", "l": [1, 2], "z": null, "f": false})")},
      {"b", read("2")},
  };
}

// The same outputs and a few more nodes for the cases beyond the basic ones.
Outputs wider_outputs() {
  Outputs outputs = base_outputs();
  outputs.emplace("e", read(R"("")"));
  outputs.emplace("m", read(R"({"exists": true})"));
  outputs.emplace("o", read(R"({"v": [3]})"));
  outputs.emplace("p", read(R"({"v": [3.0]})"));
  // 9007199254740993 cannot be held exactly as a double, so comparing it as floating point makes
  // it equal 9007199254740992.
  outputs.emplace("big", read("9007199254740993"));
  outputs.emplace("neg", read("-4"));
  // A node named by the text "[1, 2]" lets a list literal read as a name find an output.
  outputs.emplace("[1, 2]", read("true"));
  return outputs;
}

struct Case {
  std::string_view text;
  bool holds;
};

// A case whose condition is refused fails and shows the error message. Any other case compares the
// decision.
void expect_decisions(const Outputs& outputs, const Json& input, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = evaluate(c.text, outputs, input);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.holds);
  }
}

TEST(EvaluatorTest, DecidesTheBasicCases) {
  const Outputs outputs = base_outputs();
  const Json input = read(R"({"x": 0})");
  // Missing c and d compare equal, yet c > 5 and c < 5 are both false. The unknown call foo(b) is
  // not refused and decides false. In or(b, and(b)), b already holds, so and(b) is never checked
  // for its argument count. In "b in [a.n]", the item a.n is read as the text "a.n", not as a
  // path.
  expect_decisions(outputs, input,
                   {
                       // Numbers compare as floating-point values; other kinds never equal numbers.
                       {"a.n == 3", true},
                       {"a.n == '3'", false},
                       // Ordering reads texts as numbers and never compares texts as texts.
                       {"a.n > '2'", true},
                       {"'b' > 'a'", false},
                       {"c > 5", false},
                       {"c < 5", false},
                       {"not(c > 5)", true},
                       // List indexes: "+" and leading zeros are allowed, "-" is not.
                       {"a.l.1 == 2", true},
                       {"a.l.+1 == 2", true},
                       {"a.l.01 == 2", true},
                       {"a.l.2 == null", false},
                       {"a.l.2 != null", true},
                       {"a.l.-1 exists", false},
                       // Missing is not null.
                       {"c == d", true},
                       {"c == null", false},
                       {"a.z == null", true},
                       {"a.z exists", false},
                       {"c exists", false},
                       {"a.f exists", true},
                       {"a.exists", false},
                       // Truth of an operand standing alone.
                       {"a.z", false},
                       {"a.f", false},
                       {"$.x", false},
                       {"c", false},
                       {"a.l", true},
                       {"a.s", true},
                       {"b", true},
                       {"len(a.l)", true},
                       {"is_empty(c)", true},
                       {"is_empty(a.z)", true},
                       {"is_empty(a.f)", false},
                       {"is_empty($.x)", false},
                       {"len(a.s) == 5", true},
                       // Membership compares exactly: a literal number is floating point.
                       {"b in [1, 2]", true},
                       {"len(a.l) in [2]", true},
                       {"2 in [1, 2]", false},
                       {"b in [2.0]", false},
                       {"a.n in ['3', 3]", true},
                       {"b in [a.n]", false},
                       {"b in []", false},
                       {"b in [ ]", false},
                       // A list literal outside `in` reads as a name without an output.
                       {"[1, 2] == c", true},
                       {"or(c, foo(b))", false},
                       {"or(b, and(b))", true},
                   });
}

TEST(EvaluatorTest, DecidesComparisonsOfEveryKind) {
  const Outputs outputs = wider_outputs();
  const Json input = read(R"({"x": 0, "": 5, "list": [10, 20], "t": " 2", "obj": {"k": 1, "j": 2}})");
  // Ordering reads texts through the decimal number reader. So '3.0', '+3e0', 'inf' and
  // '-INFINITY' order as numbers, while ' 2' with its leading space does not, and nan makes every
  // ordering false. Booleans, lists and null never order. Lists and objects equal only when exact,
  // so [3] differs from [3.0], though their items compared alone are equal. "$." reads the input
  // key that is the empty text.
  expect_decisions(outputs, input,
                   {
                       {"a.n == 3.0", true},
                       {"a.n != 3.0", false},
                       {"-0 == 0", true},
                       {"neg == -4", true},
                       {"neg < -3.5", true},
                       {"big == 9007199254740992", true},
                       {"a.n >= 3", true},
                       {"a.n <= 3", true},
                       {"a.n > 3", false},
                       {"a.n < 3", false},
                       {"a.n >= '3.0'", true},
                       {"a.n <= '+3e0'", true},
                       {"a.n < 'inf'", true},
                       {"a.n > '-INFINITY'", true},
                       {"'nan' > 1", false},
                       {"'nan' < 1", false},
                       {"'nan' >= 'nan'", false},
                       {"a.n > $.t", false},
                       {"a.n > ' 2'", false},
                       {"a.n > true", false},
                       {"a.l > 0", false},
                       {"a.z < 1", false},
                       {"len(a.s) >= len(a.l)", true},
                       {"a.s == 'h\xC3\xA9llo'", true},
                       {"a.s == \"h\xC3\xA9llo\"", true},
                       {"'a' == \"a\"", true},
                       {"'it''s' == c", false},
                       {"a.f == false", true},
                       {"a.z == a.z", true},
                       {"a.l == a.l", true},
                       {"a.l == [1, 2]", false},
                       {"o == p", false},
                       {"o.v.0 == p.v.0", true},
                       {"o.v == p.v", false},
                       {"$. == 5", true},
                       {"$.list.1 == 20", true},
                       {"$.list.2 exists", false},
                       {"$.missing == c", true},
                       // inf, nan and numerals beyond the range are no number literals: they read
                       // as names, and no node has those names.
                       {"inf == c", true},
                       {"1e400 == c", true},
                       {"NaN", false},
                       {"1e400 exists", false},
                       {"[1, 2]", true},
                   });
}

TEST(EvaluatorTest, DecidesMembershipWithLiteralItems) {
  const Outputs outputs = wider_outputs();
  const Json input = read(R"({"obj": {"k": 1, "j": 2}})");
  // On the right of in, JSON-like items keep their exact kind, so 3 matches and 3.0 does not.
  // Other bare items become texts, and an empty item is the empty text. A right side with no
  // closing bracket, or with no brackets at all, makes in false. An object item without a comma
  // stays an object. A missing operand is found in no list, not even beside the text "c".
  expect_decisions(outputs, input,
                   {
                       {"a.n in [3]", true},
                       {"a.n in [3.0]", false},
                       {"b in [1,2]", true},
                       {"b in 2", false},
                       {"b in [2", false},
                       {"a.s in ['h\xC3\xA9llo']", true},
                       {"a.s in [\"h\\u00e9llo\"]", true},
                       {"a.z in [null]", true},
                       {"c in [null]", false},
                       {"c in [c]", false},
                       {"a.f in [false]", true},
                       {"a.l in [[1, 2]]", true},
                       {"a.l in [[1, 2.0]]", false},
                       {"e in ['']", true},
                       {"e in [\"\"]", true},
                       {"e in [ , 1]", true},
                       {"'a.b' in [a.b]", true},
                       {"'len(x)' in [len(x)]", true},
                       {"'it' in [it]", true},
                       // An object item is cut at its comma and both halves become texts.
                       {"$.obj in [{\"k\": 1, \"j\": 2}]", false},
                       {"'{\"k\": 1' in [{\"k\": 1, \"j\": 2}]", true},
                       {"'\"j\": 2}' in [{\"k\": 1, \"j\": 2}]", true},
                       {"'{\"k\": 1}' in [{\"k\": 1}]", false},
                       {"m in [{\"exists\": true}]", true},
                   });
}

TEST(EvaluatorTest, DecidesTruthPresenceAndEmptiness) {
  const Outputs outputs = wider_outputs();
  const Json input = read(R"({"x": 0})");
  // False are zero, the empty text, null, false, missing and a bare name without output. '0' is a
  // nonempty text and so is true. exists may follow its operand after a dot or whitespace,
  // including a tab and the multibyte sequence shown. len counts characters, list items and object
  // keys, and gives 0 for numbers and missing. So len(len(a.l)) is len(2), which is 0, and
  // is_empty of that 0 is false. NOT and a bare (b) do not decide true.
  expect_decisions(outputs, input,
                   {
                       {"0", false},
                       {"1", true},
                       {"0.0", false},
                       {"-2.5", true},
                       {"'0'", true},
                       {"''", false},
                       {"null", false},
                       {"true", true},
                       {"false", false},
                       {"e", false},
                       {"m.exists", true},
                       {"m exists", true},
                       {"m\texists", true},
                       {"m\xE3\x80\x80" "exists", true},
                       {"exists", false},
                       {"neg", true},
                       {"len(b) == 0", true},
                       {"len(c) == 0", true},
                       {"len(len(a.l)) == 0", true},
                       {"len('h\xC3\xA9llo') == 5", true},
                       {"len(m) == 1", true},
                       {"is_empty(e)", true},
                       {"is_empty('')", true},
                       {"is_empty(b)", false},
                       {"is_empty(m)", false},
                       {"is_empty(len(c))", false},
                       {"not(is_empty(a.l))", true},
                       {"and(b, a.n == 3)", true},
                       {"and(b, c)", false},
                       {"or(c, a.f)", false},
                       {"or(c, b)", true},
                       {"  not (c)  ", true},
                       {"(b)", false},
                       {"NOT(c)", false},
                   });
}

TEST(EvaluatorTest, RefusesOnlyAndOrOrWithoutTwoArguments) {
  const Outputs outputs = base_outputs();
  const Json input = read(R"({"x": 0})");
  struct Refusal {
    std::string_view text;
    std::string_view message;
  };
  // and() counts as one empty argument. Nested errors surface once their side is read: in and(b,
  // or(c)), b holds, so or(c) is read and refused.
  const std::vector<Refusal> cases = {
      {"and(b)", "expected exactly two arguments, got 1"},
      {"and()", "expected exactly two arguments, got 1"},
      {"or(b, c, d)", "expected exactly two arguments, got 3"},
      {"not(and(b))", "expected exactly two arguments, got 1"},
      {"and(b, or(c))", "expected exactly two arguments, got 1"},
      {"or(c, not(and(b, c, c, c)))", "expected exactly two arguments, got 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = evaluate(c.text, outputs, input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, agent_proto::FrameworkErrorCode::BindingParseError);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().details.has_value());
    // The argument-count error carries no details and is not retryable.
    EXPECT_FALSE(result.error().retryable);
  }
  // A second argument that is never decided is never read.
  expect_decisions(outputs, input, {{"and(c, or(c))", false}, {"or(b, and())", true}});
}

// Builds the deeply nested condition texts by concatenating one piece the given number of times.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(EvaluatorTest, FollowsNestingToTheBoundAndRefusesDeeper) {
  const Outputs outputs = base_outputs();
  const Json input = read(R"({"x": 0})");
  const std::string too_deep = "condition is nested more than 128 levels deep";
  // Depth counts each not, len, is_empty or and: is_empty plus 127 len calls makes exactly 128.
  // The len chain over a.l goes 2, then 0, then 0 onward, so it decides false.
  expect_decisions(outputs, input,
                   {
                       {repeat("not(", 128) + "b" + repeat(")", 128), true},
                       {repeat("len(", 128) + "a.l" + repeat(")", 128), false},
                       {"is_empty(" + repeat("len(", 127) + "a" + repeat(")", 128), false},
                       {repeat("and(b, ", 128) + "b" + repeat(")", 128), true},
                       // The unread side of an and is never followed, however deep.
                       {"and(c, " + repeat("not(", 500) + "b" + repeat(")", 501), false},
                       // List literals on the right of `in` hold literal values and nest freely.
                       {"b in [" + repeat("[", 200) + repeat("]", 200) + ", 2]", true},
                   });
  // One level more than the bound, in each form, is refused. So is a nesting a hundred thousand
  // deep, with the same message.
  const std::vector<std::string> deeper = {
      repeat("not(", 129) + "b" + repeat(")", 129),
      repeat("len(", 129) + "a.l" + repeat(")", 129) + " == 0",
      "is_empty(" + repeat("len(", 128) + "a" + repeat(")", 129),
      repeat("and(b, ", 129) + "b" + repeat(")", 129),
      repeat("not(", 100000) + "b" + repeat(")", 100000),
  };
  for (const auto& text : deeper) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto result = evaluate(text, outputs, input);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, agent_proto::FrameworkErrorCode::BindingParseError);
    EXPECT_EQ(result.error().message, too_deep);
  }
}

TEST(EvaluatorTest, ReadsOperandValuesAsCopies) {
  const Outputs outputs = wider_outputs();
  const Json input = read(R"({"x": 0, "": "empty key"})");
  // The context refers to the outputs and input here, and the checks at the end show that reading
  // values leaves both unchanged.
  const EvalContext context{outputs, input};
  struct ValueCase {
    std::string_view text;
    std::optional<std::string_view> value;
  };
  // The outer result reports refusal, and an empty inner value means the operand found nothing.
  // Number literals become floating point, so "1" yields 1.0, and exact_equal tells 1.0 from 1.
  // The text between the outer quotes keeps an inner quote. A lone quote, the empty text and a
  // path into a number or past a list's end find nothing.
  const std::vector<ValueCase> cases = {
      {"a.l", "[1, 2]"},
      {" a.l.0 ", "1"},
      {"len(a.s)", "5"},
      {"len(c)", "0"},
      {"1", "1.0"},
      {"-2.5e1", "-25.0"},
      {"'x'", "\"x\""},
      {"\"it's\"", "\"it's\""},
      {"'a'b'", "\"a'b\""},
      {"true", "true"},
      {"null", "null"},
      {"$.x", "0"},
      {"$.", "\"empty key\""},
      {"b", "2"},
      {"[1, 2]", "true"},
      {"", std::nullopt},
      {"c", std::nullopt},
      {"a.q", std::nullopt},
      {"a.n.0", std::nullopt},
      {"a.l.2", std::nullopt},
      {"'", std::nullopt},
      {"inf", std::nullopt},
      {"$.x.y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = eval_value(c.text, context);
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(value->has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_TRUE(agent_proto::json::exact_equal(**value, read(*c.value))) << value->value().dump();
    }
  }
  EXPECT_TRUE(read(R"({"x": 0, "": "empty key"})") == input);
  EXPECT_TRUE(base_outputs().at("a") == outputs.at("a"));
}

TEST(EvaluatorTest, ResolvesPathsByIndexAndKey) {
  const Json value = read(R"({"l": [10, 20], "o": {"k": "v", "0": "zero"}, "s": "text"})");
  struct PathCase {
    std::vector<std::string_view> segments;
    std::optional<std::string_view> found;
  };
  // No segments return the whole value. On a list, a segment reads as an index, which may carry
  // one "+" and leading zeros. A "-", a lone or doubled "+", an empty segment, a space, or an
  // index too large to hold finds nothing. Both the largest 64-bit unsigned value and one past it
  // find nothing. On an object the segment is a case-sensitive key, even when it looks numeric,
  // and a text cannot be indexed.
  const std::vector<PathCase> cases = {
      {{}, R"({"l": [10, 20], "o": {"k": "v", "0": "zero"}, "s": "text"})"},
      {{"l", "0"}, "10"},
      {{"l", "+1"}, "20"},
      {{"l", "0001"}, "20"},
      {{"l", "2"}, std::nullopt},
      {{"l", "-1"}, std::nullopt},
      {{"l", "+"}, std::nullopt},
      {{"l", "++1"}, std::nullopt},
      {{"l", ""}, std::nullopt},
      {{"l", " 1"}, std::nullopt},
      {{"l", "18446744073709551615"}, std::nullopt},
      {{"l", "18446744073709551616"}, std::nullopt},
      {{"o", "k"}, "\"v\""},
      {{"o", "0"}, "\"zero\""},
      {{"o", "K"}, std::nullopt},
      {{"s", "0"}, std::nullopt},
      {{"missing", "k"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments.empty() ? std::string("(none)") : std::string(c.segments.back()));
    const Json* found = resolve_path(value, c.segments);
    ASSERT_EQ(found != nullptr, c.found.has_value());
    if (c.found) {
      EXPECT_TRUE(agent_proto::json::exact_equal(*found, read(*c.found)));
    }
  }
  const Json items = read("[1, 2]");
  const std::vector<std::string_view> beyond = {"18446744073709551615"};
  EXPECT_EQ(resolve_path(items, beyond), nullptr);
}

TEST(EvaluatorTest, ComparesOperandValuesLoosely) {
  struct EqCase {
    std::optional<std::string_view> a;
    std::optional<std::string_view> b;
    bool equal;
  };
  // A null pointer stands for missing. Two missings are equal, but missing never equals null.
  // Numbers compare as doubles, different kinds never compare equal, and lists and objects need
  // exact equality, including integer against floating item.
  const std::vector<EqCase> cases = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "null", false},
      {"null", std::nullopt, false},
      {"null", "null", true},
      {"3", "3.0", true},
      {"-3", "-3.0", true},
      {"9007199254740993", "9007199254740992.0", true},
      {"3", "\"3\"", false},
      {"true", "1", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"[3]", "[3.0]", false},
      {"[3]", "[3]", true},
      {R"({"k": 3})", R"({"k": 3.0})", false},
      {R"({"k": 3})", R"({"k": 3})", true},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a.value_or("missing")) + " vs " + std::string(c.b.value_or("missing")));
    const std::optional<Json> a = c.a ? std::optional<Json>(read(*c.a)) : std::nullopt;
    const std::optional<Json> b = c.b ? std::optional<Json>(read(*c.b)) : std::nullopt;
    // Each pair is checked in both orders, so the comparison must be symmetric.
    EXPECT_EQ(loose_eq(a ? &*a : nullptr, b ? &*b : nullptr), c.equal);
    EXPECT_EQ(loose_eq(b ? &*b : nullptr, a ? &*a : nullptr), c.equal);
  }
  // Integers held with either sign representation compare by value.
  const Json as_unsigned(std::uint64_t{7});
  const Json as_signed(std::int64_t{7});
  EXPECT_TRUE(loose_eq(&as_unsigned, &as_signed));
}

TEST(EvaluatorTest, DecidesBindingContextsThroughEvalBool) {
  // A collect filter decides its condition against a context of one entry per item.
  const std::map<std::string, Json, std::less<>> item = {{"src", read(R"({"score": 7})")}};
  const Json input = read(R"({"min": 5})");
  // The item map uses a transparent comparator, and the context is built from it in the same way
  // as from node outputs. eval_bool reports the same argument-count error as evaluate.
  const EvalContext context{item, input};
  const auto holds = eval_bool("src.score > $.min", context);
  ASSERT_TRUE(holds.has_value());
  EXPECT_TRUE(*holds);
  const auto refused = eval_bool("and(src)", context);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "expected exactly two arguments, got 1");
}

}  // namespace
}  // namespace agent_dag::condition
