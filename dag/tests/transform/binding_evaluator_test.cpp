/*
 * Tests `evaluate_binding` and `resolve_path`. Each case gives a binding as JSON, which is either
 * binding text or a structured expression object. The `evaluate` helper decodes it into a
 * `Binding`, resolves it to a `BindingExpr`, and evaluates it. Evaluation runs against node
 * results rebuilt from `kResults` and a per-case `Context`, which holds the workflow input, the
 * fan-out element, index and count, and the loop state. Most tables go through
 * `run_in_both_modes`, which expects the same outcome in strict and lenient mode. `expect_yield`
 * keeps "yields no value" (an empty optional) apart from a JSON null. Separate tests check exact
 * error codes and messages, the 128-level nesting bound, and that evaluation leaves its inputs
 * untouched.
 */
#include "agent_dag/transform/binding_evaluator.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/binding/binding.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/json_text.hpp"

namespace agent_dag::transform {
namespace {

using agent_proto::Binding;
using agent_proto::BindingExpr;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::results_of;

// Lets every case write JSON as text; the helpers below and the `Context` strings all go through
// it.
Json read(std::string_view text) { return test_support::read_json(text); }

// Structured expressions, in their JSON form.
Json ref(std::string agent, std::vector<std::string> path = {}) {
  // An empty `field_path` selects the agent's whole output, as the WholeOutput and
  // NullOutputIsAnEntry cases expect.
  return Json{{"type", "field_ref"}, {"agent", std::move(agent)}, {"field_path", std::move(path)}};
}
// The value is parsed, so `lit("null")` is a real JSON null. Coalesce and default skip such a null
// as they skip `nothing()`, while merge drops it because it is not an object.
Json lit(std::string_view value) { return Json{{"type", "literal"}, {"value", read(value)}}; }
// An expression that yields no value in any context: a workflow-input field no test input has.
Json nothing() { return Json{{"type", "input"}, {"field", "absent"}}; }
Json collect(std::string agent) {
  // An empty path keeps each collected item whole, so `collect("three")` yields `[1, 2, 3]` in
  // ConcatOfCollects.
  return Json{{"type", "collect"}, {"agent", std::move(agent)}, {"field_path", Json::array()}};
}
Json sources_of(std::string_view type, std::vector<Json> sources) {
  // `type` picks the combinator ("merge", "concat" or "coalesce"); the sources are evaluated in
  // the order given.
  return Json{{"type", type}, {"sources", std::move(sources)}};
}
Json fallback(Json primary, std::string_view value) {
  // The fallback replaces a primary that yields null or nothing, but keeps `false` and `0`
  // (DefaultKeepsFalse, DefaultKeepsZero).
  return Json{{"type", "default"}, {"primary", std::move(primary)}, {"fallback", read(value)}};
}
Json when(std::string_view condition, Json then_expr, Json else_expr) {
  // The condition stays binding-condition text; only the two branches are structured expressions.
  return Json{{"type", "when"}, {"condition", condition}, {"then_expr", std::move(then_expr)},
              {"else_expr", std::move(else_expr)}};
}

// What the node results hold in these tests.
constexpr std::string_view kResults = R"({
  "a": {"x": 1, "items": [10, 20, 30], "nested": {"k": "v"}, "n": null},
  "five": 5,
  "r#collected": [{"x": 1}, {"y": 2}],
  "three#collected": [1, 2, 3],
  "three": [1, 2, 3],
  "s#collected": "not a list",
  "s": [1],
  "m1": {"a": 1, "b": 1},
  "m2": {"b": 2},
  "nul": null,
  "zero": 0,
  "no": false,
  "f#error": {"code": "WORKER_EXECUTION_ERROR", "message": "boom", "retryable": false},
  "f#partial": {"done": 2},
  "f#attempts": 3,
  "f#status": "failed",
  "ok": {"v": 1},
  "ok#status": "completed",
  "ok#attempts": 1
})";

// Both a literal key "a.b" (1) and a nested `a.b` (2) exist, so `input('a.b')` proves a dotted
// input key is read as one key. "min" feeds the `$.min` collect filter.
constexpr std::string_view kInput = R"({"a.b": 1, "a": {"b": 2}, "name": "n", "min": 2})";

// Absent `tail` or `head` means that loop member has produced no output yet. `iteration` counts
// from 0.
struct LoopSetup {
  std::optional<std::string> tail = std::nullopt;
  std::optional<std::string> head = std::nullopt;
  std::uint64_t iteration = 0;
};

// The defaults describe a dispatch outside any fan-out or loop, reading `kInput`; `kPlain` is
// exactly this.
struct Context {
  std::string_view input = kInput;
  std::optional<std::string> element = std::nullopt;
  std::optional<std::uint64_t> index = std::nullopt;
  std::optional<std::uint64_t> count = std::nullopt;
  std::optional<LoopSetup> loop = std::nullopt;
};

const Context kPlain{};
// The third element (index 2) of a three-element fan-out.
const Context kFanOut{.element = R"({"id": 7})", .index = 2, .count = 3};

// Builds everything fresh per call, so no case can see state left by another.
std::expected<std::optional<Json>, FrameworkError> evaluate(const Json& binding_json, const Context& context,
                                                            bool lenient) {
  auto binding = agent_proto::encoding::from_json<Binding>(binding_json);
  if (!binding) {
    // A binding that does not decode is a broken test, not an evaluator result. The default error
    // returned keeps the caller's expectation from passing silently.
    ADD_FAILURE() << "bad binding in test: " << agent_proto::json::dump(binding_json);
    return std::unexpected(FrameworkError());
  }
  auto expr = binding->resolve();
  // Resolution errors are returned unchanged, so the Errors test sees their own code and message.
  if (!expr) return std::unexpected(std::move(expr).error());
  const NodeResults results = results_of(kResults);
  const Json input = read(context.input);
  // The element lives in this frame until `evaluate_binding` returns, which keeps the pointer
  // passed below valid; a null pointer means "outside a fan-out".
  const std::optional<Json> element = context.element ? std::optional(read(*context.element)) : std::nullopt;
  std::optional<LoopState> loop_state;
  // Loop state is built only when the case names a loop; otherwise a null pointer means "outside a
  // loop".
  if (context.loop) {
    loop_state.emplace();
    // Tail and head outputs are set only when given, so an absent one stays unset rather than
    // becoming JSON null.
    if (context.loop->tail) loop_state->tail_output = std::make_shared<const Json>(read(*context.loop->tail));
    if (context.loop->head) loop_state->head_output = std::make_shared<const Json>(read(*context.loop->head));
    loop_state->iteration = context.loop->iteration;
  }
  // Argument order: expression, results, input, element, index, count, loop state, then the mode
  // flag.
  return evaluate_binding(*expr, results, input, element ? &*element : nullptr, context.index, context.count,
                          loop_state ? &*loop_state : nullptr, lenient);
}

// An absent `expected` requires an empty optional; `"null"` requires a present JSON null. The two
// must not be confused.
void expect_yield(const std::expected<std::optional<Json>, FrameworkError>& got,
                  const std::optional<std::string_view>& expected) {
  // Stops this case when evaluation failed and prints the error's text instead of comparing
  // values.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  if (!expected) {
    EXPECT_FALSE(got->has_value()) << "yielded " << agent_proto::json::dump(**got);
    return;
  }
  ASSERT_TRUE(got->has_value()) << "yielded no value, expected " << *expected;
  EXPECT_TRUE(agent_proto::json::exact_equal(**got, read(*expected)))
      << "yielded " << agent_proto::json::dump(**got) << ", expected " << *expected;
}

// Cases that yield the same in strict and lenient mode. `expected` is JSON text, or absent when
// the expression yields no value.
struct ValueCase {
  std::string_view name;
  Json binding;
  Context context;
  std::optional<std::string_view> expected;
};

// Runs each case strict first, then lenient. The trace tags any failure with the case name and
// mode.
void run_in_both_modes(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    for (const bool lenient : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (lenient ? " (lenient)" : " (strict)"));
      expect_yield(evaluate(c.binding, c.context, lenient), c.expected);
    }
  }
}

// On a list, a segment is an unsigned decimal index below the length: an optional leading '+' and
// leading zeros are accepted, while '-', trailing letters, an empty segment or a value past 64
// bits give nothing. On an object every segment is a literal, case-sensitive key, including "" and
// digit strings. Text and null cannot be walked into.
TEST(ResolvePathTest, WalksListsByIndexAndObjectsByKey) {
  constexpr std::string_view kValue =
      R"({"items": [10, 20, 30], "o": {"k": "v", "": 0, "0": "zero"}, "s": "text", "n": null})";
  const Json value = read(kValue);
  struct Case {
    std::string_view name;
    std::vector<std::string> path;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"EmptyPathIsTheWholeValue", {}, kValue},
      {"Index", {"items", "1"}, "20"},
      {"PlusSign", {"items", "+1"}, "20"},
      {"LeadingZeros", {"items", "002"}, "30"},
      {"IndexAtLength", {"items", "3"}, std::nullopt},
      {"NegativeIndex", {"items", "-1"}, std::nullopt},
      {"DigitsThenLetter", {"items", "1x"}, std::nullopt},
      {"LonePlus", {"items", "+"}, std::nullopt},
      {"EmptySegmentOnList", {"items", ""}, std::nullopt},
      {"BeyondSixtyFourBits", {"items", "18446744073709551616"}, std::nullopt},
      {"Key", {"o", "k"}, R"("v")"},
      {"EmptyKey", {"o", ""}, "0"},
      {"DigitsAsKey", {"o", "0"}, R"("zero")"},
      {"KeyIsCaseSensitive", {"o", "K"}, std::nullopt},
      {"IntoText", {"s", "0"}, std::nullopt},
      {"NullMember", {"n"}, "null"},
      {"IntoNull", {"n", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = resolve_path(value, c.path);
    // A found value must appear exactly when one is expected; only then are the values compared.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (c.expected) {
      EXPECT_TRUE(agent_proto::json::exact_equal(*found, read(*c.expected)));
    }
  }
}

TEST(BindingEvaluatorTest, FieldReferencesAndInput) {
  // With a list as the workflow input, `input(1)` indexes it like a path segment and yields 8.
  const Context list_input{.input = "[7, 8]"};
  // Plain strings convert to JSON strings and so decode as binding text, for example "a.items.+1"
  // selects index 1, giving 20.
  run_in_both_modes({
      {"WholeOutput", ref("a"), kPlain, R"({"x": 1, "items": [10, 20, 30], "nested": {"k": "v"}, "n": null})"},
      {"Field", "a.x", kPlain, "1"},
      {"PlusIndexPicksTheSecondElement", "a.items.+1", kPlain, "20"},
      {"LeadingZeros", "a.items.002", kPlain, "30"},
      {"NegativeIndex", "a.items.-1", kPlain, std::nullopt},
      {"DigitsThenLetter", "a.items.1x", kPlain, std::nullopt},
      {"EmptySegment", "a.items.", kPlain, std::nullopt},
      {"IndexEqualToLength", "a.items.3", kPlain, std::nullopt},
      {"NestedField", "a.nested.k", kPlain, R"("v")"},
      {"NullFieldIsAValue", "a.n", kPlain, "null"},
      {"PathThroughNull", "a.n.deeper", kPlain, std::nullopt},
      {"OutputLacksThePath", "a.missing", kPlain, std::nullopt},
      {"PathIntoANumber", "five.x", kPlain, std::nullopt},
      {"NullOutputIsAnEntry", ref("nul"), kPlain, "null"},
      {"InputKeyWithADotIsOneKey", "input('a.b')", kPlain, "1"},
      {"InputField", "input(name)", kPlain, R"("n")"},
      {"InputFieldMissing", "input(missing)", kPlain, std::nullopt},
      {"InputListIndexedByField", "input(1)", list_input, "8"},
      {"InputOfText", "input(x)", Context{.input = R"("text")"}, std::nullopt},
      {"Literal", R"(literal({"k": [1, 2.5]}))", kPlain, R"({"k": [1, 2.5]})"},
      {"LiteralFloatStaysAFloat", "literal(3.0)", kPlain, "3.0"},
      {"LiteralNull", "literal(null)", kPlain, "null"},
  });
}

// The one place the modes differ: an agent with no entry yields nothing when lenient, but strict
// fails with `BindingMappingFailed`, not retryable, with no details or partial output.
TEST(BindingEvaluatorTest, FieldReferenceToANodeWithoutOutput) {
  const Json binding("nobody.x");
  expect_yield(evaluate(binding, kPlain, true), std::nullopt);
  const auto strict = evaluate(binding, kPlain, false);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().code, FrameworkErrorCode::BindingMappingFailed);
  EXPECT_EQ(strict.error().message, "Output from agent 'nobody' not available");
  EXPECT_FALSE(strict.error().retryable);
  EXPECT_FALSE(strict.error().details.has_value());
  EXPECT_FALSE(strict.error().partial_output.has_value());
}

TEST(BindingEvaluatorTest, FanOutContext) {
  // A fan-out whose element is JSON null shows that null counts as a value and that the first
  // index is 0.
  const Context first{.element = "null", .index = 0, .count = 1};
  // Outside a fan-out all three `each` forms yield nothing. Inside one, `each` returns the element
  // itself whatever path it names.
  run_in_both_modes({
      {"EachOutsideAFanOut", "each('plan.items')", kPlain, std::nullopt},
      {"EachIndexOutsideAFanOut", "each_index()", kPlain, std::nullopt},
      {"EachCountOutsideAFanOut", "each_count()", kPlain, std::nullopt},
      {"EachIsTheElementWhateverItNames", "each('other.list')", kFanOut, R"({"id": 7})"},
      {"EachIndexIsAnInteger", "each_index()", kFanOut, "2"},
      {"EachCountIsAnInteger", "each_count()", kFanOut, "3"},
      {"NullElementIsAValue", "each('plan.items')", first, "null"},
      {"FirstIndex", "each_index()", first, "0"},
  });
}

TEST(BindingEvaluatorTest, CollectAndCollectCount) {
  // `collect` uses the agent's "#collected" entry when it is a list, otherwise the ordinary output
  // as a single item, and `[]` without either. A `where` filter sees the whole item under the
  // agent's name and `$` as the workflow input, but no other node. It runs before the path, and a
  // filter that fails drops only that item: over `[1, 2, 3]`, `three > 1` keeps `[2, 3]`.
  // `collect_count` gives the list length, otherwise 1, even with no entry.
  run_in_both_modes({
      {"PathKeepsItemsThatHaveIt", "collect('r.x')", kPlain, "[1]"},
      {"NoPathKeepsEveryItem", "collect('r')", kPlain, R"([{"x": 1}, {"y": 2}])"},
      {"OrdinaryOutputIsOneItem", "collect(five)", kPlain, "[5]"},
      {"OrdinaryOutputWalked", "collect('a.items.1')", kPlain, "[20]"},
      {"NoEntryIsEmpty", "collect(nobody)", kPlain, "[]"},
      {"CollectedThatIsNotAListFallsBackToTheOutput", "collect(s)", kPlain, "[[1]]"},
      {"WhereKeepsItemsInOrder", "collect('three', where=three > 1)", kPlain, "[2, 3]"},
      {"WhereReadsTheWorkflowInput", "collect('three', where=three >= $.min)", kPlain, "[2, 3]"},
      {"WhereSeesTheWholeItemBeforeThePath", "collect('r.y', where=r.y exists)", kPlain, "[2]"},
      {"WhereThenPathDropsItemsWithoutIt", "collect('r.x', where=r.y exists)", kPlain, "[]"},
      {"WhereReadsNoOtherNode", "collect('three', where=five == 5)", kPlain, "[]"},
      {"WhereThatFailsDropsTheItem", "collect('three', where=and(three))", kPlain, "[]"},
      {"WhereOnAnOrdinaryOutput", "collect('five', where=five == 5)", kPlain, "[5]"},
      {"CountOfCollected", "collect_count(three)", kPlain, "3"},
      {"CountOfTwoItems", "collect_count(r)", kPlain, "2"},
      {"CountOfAnOrdinaryOutput", "collect_count(five)", kPlain, "1"},
      {"CountWithoutEntry", "collect_count(nobody)", kPlain, "1"},
      {"CountOfCollectedThatIsNotAList", "collect_count(s)", kPlain, "1"},
  });
}

TEST(BindingEvaluatorTest, Combinations) {
  // Merge overlays objects in source order, so `{"a":1,"b":1}` then `{"b":2}` gives
  // `{"a":1,"b":2}`, and it skips non-objects. Concat splices lists and drops non-lists, so `[1]`,
  // `5`, `[2,3]` gives `[1,2,3]`. Coalesce returns the first non-null value and evaluates nothing
  // after it, so a missing ref there does not fail even in strict mode. `when` trims its condition
  // and evaluates only the chosen branch.
  run_in_both_modes({
      {"MergeLastSourceWins", sources_of("merge", {ref("m1"), ref("m2")}), kPlain, R"({"a": 1, "b": 2})"},
      {"MergeSkipsListsAndNothing", sources_of("merge", {ref("m1"), lit("[1]"), nothing(), lit("null")}), kPlain,
       R"({"a": 1, "b": 1})"},
      {"MergeOfNoSources", sources_of("merge", {}), kPlain, "{}"},
      {"MergeOfNothingIsEmpty", sources_of("merge", {nothing()}), kPlain, "{}"},
      {"ConcatDoesNotWrapSingleValues", sources_of("concat", {lit("[1]"), lit("5"), lit("[2, 3]")}), kPlain,
       "[1, 2, 3]"},
      {"ConcatOfNoSources", sources_of("concat", {}), kPlain, "[]"},
      {"ConcatOfCollects", sources_of("concat", {lit("[0]"), collect("three")}), kPlain, "[0, 1, 2, 3]"},
      {"CoalesceSkipsNull", sources_of("coalesce", {lit("null"), lit("0")}), kPlain, "0"},
      {"CoalesceSkipsNothing", sources_of("coalesce", {nothing(), ref("a", {"x"})}), kPlain, "1"},
      {"CoalesceOfNothing", sources_of("coalesce", {nothing(), nothing()}), kPlain, std::nullopt},
      {"CoalesceOfOnlyNull", sources_of("coalesce", {lit("null")}), kPlain, std::nullopt},
      {"CoalesceStopsAtTheFirstValue", sources_of("coalesce", {lit("1"), ref("nobody")}), kPlain, "1"},
      {"DefaultOfNull", fallback(ref("nul"), R"("fb")"), kPlain, R"("fb")"},
      {"DefaultOfNothing", fallback(nothing(), R"("fb")"), kPlain, R"("fb")"},
      {"DefaultKeepsFalse", fallback(ref("no"), R"("fb")"), kPlain, "false"},
      {"DefaultKeepsZero", fallback(ref("zero"), R"("fb")"), kPlain, "0"},
      {"DefaultFallbackMayBeNull", fallback(nothing(), "null"), kPlain, "null"},
      {"WhenHolds", when("a.x == 1", lit("1"), lit("2")), kPlain, "1"},
      {"WhenDoesNotHold", when("a.x == 2", lit("1"), lit("2")), kPlain, "2"},
      {"WhenReadsTheInput", when("$.name == 'n'", lit("1"), lit("2")), kPlain, "1"},
      {"WhenTrimsItsCondition", when("  \t a.x == 1 \n", lit("1"), lit("2")), kPlain, "1"},
      {"WhenEvaluatesOnlyTheChosenBranch", when("five exists", lit("1"), ref("nobody")), kPlain, "1"},
      {"WhenBranchYieldsNothing", when("five exists", nothing(), lit("2")), kPlain, std::nullopt},
  });
}

TEST(BindingEvaluatorTest, FailureAndCompletionRecords) {
  // `on_failure` reads the node's "#error", "#partial" and "#attempts" entries.
  // `on_complete().status` reads "#status". `result_or_null` and `error_or_null` give the output
  // or the error, or JSON null when the entry is absent; the other fields yield nothing when their
  // entry is absent.
  run_in_both_modes({
      {"FailureError", "on_failure('f').error", kPlain,
       R"({"code": "WORKER_EXECUTION_ERROR", "message": "boom", "retryable": false})"},
      {"FailurePartialOutput", "on_failure('f').partial_output", kPlain, R"({"done": 2})"},
      {"FailureAttemptCount", "on_failure('f').attempt_count", kPlain, "3"},
      {"FailureErrorOfANodeThatDidNotFail", "on_failure('ok').error", kPlain, std::nullopt},
      {"FailurePartialMissing", "on_failure('ok').partial_output", kPlain, std::nullopt},
      {"FailureOfAnUnknownNode", "on_failure('nobody').attempt_count", kPlain, std::nullopt},
      {"CompletionStatus", "on_complete('f').status", kPlain, R"("failed")"},
      {"CompletionStatusMissing", "on_complete('nobody').status", kPlain, std::nullopt},
      {"ResultOrNullWithoutOutputIsNull", "on_complete('f').result_or_null", kPlain, "null"},
      {"ResultOrNull", "on_complete('ok').result_or_null", kPlain, R"({"v": 1})"},
      {"ErrorOrNullWithoutErrorIsNull", "on_complete('ok').error_or_null", kPlain, "null"},
      {"ErrorOrNull", "on_complete('f').error_or_null", kPlain,
       R"({"code": "WORKER_EXECUTION_ERROR", "message": "boom", "retryable": false})"},
  });
}

TEST(BindingEvaluatorTest, LoopState) {
  // A loop at iteration 0 with no outputs yet.
  const Context fresh{.loop = LoopSetup{}};
  // Iteration 0 with a tail output already set, to show the first iteration still takes the
  // default.
  const Context first_with_tail{.loop = LoopSetup{.tail = R"({"v": 9})", .head = R"({"d": 0})", .iteration = 0}};
  const Context second_without_tail{.loop = LoopSetup{.head = R"({"d": 1})", .iteration = 1}};
  const Context third{
      .loop = LoopSetup{.tail = R"({"v": {"w": 1}, "n": null})", .head = R"({"d": 2})", .iteration = 2}};
  // `loop` reads the tail output along the field path and ignores the agent it names. It gives the
  // default outside a loop, on iteration 0, or with no tail output, and null when no default was
  // written. A field missing from an existing tail output yields nothing, not the default.
  // `loop_index` is the iteration counter, and `loop_previous` is the head output when set.
  run_in_both_modes({
      {"LoopOutsideALoopIsTheDefault", "loop('t.v', default=5)", kPlain, "5"},
      {"LoopDefaultIsNullWhenNoneWasGiven", "loop('t.v')", fresh, "null"},
      {"LoopFirstIterationIsTheDefault", "loop('t.v', default=[1,2])", first_with_tail, "[1, 2]"},
      {"LoopWithoutTailOutputIsTheDefault", "loop('t.v', default=5)", second_without_tail, "5"},
      {"LoopReadsTheTailOutput", "loop('t.v.w', default=5)", third, "1"},
      {"LoopIgnoresTheNamedAgent", "loop('other.v.w')", third, "1"},
      {"LoopNullFieldIsAValue", "loop('t.n', default=5)", third, "null"},
      {"LoopMissingFieldIsNothingNotTheDefault", "loop('t.missing', default=5)", third, std::nullopt},
      {"LoopWholeTailOutput", Json{{"type", "loop"}, {"agent", "t"}, {"field_path", Json::array()}, {"default", 0}},
       third, R"({"v": {"w": 1}, "n": null})"},
      {"LoopIndexOutsideALoop", "loop_index()", kPlain, std::nullopt},
      {"LoopIndexFirstIteration", "loop_index()", fresh, "0"},
      {"LoopIndexThirdIteration", "loop_index()", third, "2"},
      {"LoopPreviousOutsideALoop", "loop_previous()", kPlain, std::nullopt},
      {"LoopPreviousBeforeTheHeadCompleted", "loop_previous()", fresh, std::nullopt},
      {"LoopPreviousIsTheHeadOutput", "loop_previous()", third, R"({"d": 2})"},
  });
}

TEST(BindingEvaluatorTest, RaceAndStreamNeverYield) {
  // Race and stream expressions yield no value here in either mode, whether or not the named
  // agents have results.
  run_in_both_modes({
      {"RaceOverCompletedNodes",
       Json{{"type", "race"}, {"agents", Json::array({"ok", "a"})}, {"cancel_losers", true}}, kFanOut, std::nullopt},
      {"RaceOverNobody", Json{{"type", "race"}, {"agents", Json::array({"nobody"})}}, kPlain, std::nullopt},
      {"StreamOfACompletedNode", "stream(ok)", kPlain, std::nullopt},
      {"StreamOfNobody", "stream(nobody)", kPlain, std::nullopt},
  });
}

// Strict failures inside combinators propagate, and the first failing source in evaluation order
// decides the message. This is why 'gone' is reported before 'nobody' in InsideMerge. Condition
// parse errors fail with `BindingParseError` even in lenient mode, also when nested in a merge.
TEST(BindingEvaluatorTest, Errors) {
  struct Case {
    std::string_view name;
    Json binding;
    bool lenient;
    FrameworkErrorCode code;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"StrictFieldReference", "nobody.x", false, FrameworkErrorCode::BindingMappingFailed,
       "Output from agent 'nobody' not available"},
      {"StrictWholeOutput", ref("nobody"), false, FrameworkErrorCode::BindingMappingFailed,
       "Output from agent 'nobody' not available"},
      {"InsideMerge", sources_of("merge", {ref("m1"), ref("gone", {"x"}), ref("nobody")}), false,
       FrameworkErrorCode::BindingMappingFailed, "Output from agent 'gone' not available"},
      {"InsideConcat", sources_of("concat", {lit("[1]"), ref("gone")}), false,
       FrameworkErrorCode::BindingMappingFailed, "Output from agent 'gone' not available"},
      {"InsideCoalesceAfterNull", sources_of("coalesce", {lit("null"), ref("gone")}), false,
       FrameworkErrorCode::BindingMappingFailed, "Output from agent 'gone' not available"},
      {"InsideDefault", fallback(ref("gone"), "1"), false, FrameworkErrorCode::BindingMappingFailed,
       "Output from agent 'gone' not available"},
      {"InsideTheChosenBranch", when("five exists", ref("gone"), lit("1")), false,
       FrameworkErrorCode::BindingMappingFailed, "Output from agent 'gone' not available"},
      {"WhenConditionWithOneArgument", when("and(a.x == 1)", lit("1"), lit("2")), true,
       FrameworkErrorCode::BindingParseError, "expected exactly two arguments, got 1"},
      {"WhenConditionErrorInsideMerge", sources_of("merge", {when("or(a, b, c)", lit("1"), lit("2"))}), true,
       FrameworkErrorCode::BindingParseError, "expected exactly two arguments, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = evaluate(c.binding, kPlain, c.lenient);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_FALSE(got.error().retryable);
    EXPECT_FALSE(got.error().details.has_value());
  }
}

// A default whose primary is a default ... `levels` expressions deep, ending in a literal.
BindingExpr nested_defaults(std::size_t levels) {
  // One level is the literal itself, so `levels` 128 builds a literal wrapped in 127 defaults.
  BindingExpr expr = BindingExpr::Literal{Json(1)};
  // Each wrap adds a default with a null fallback; the value 1 passes through every level
  // unchanged.
  for (std::size_t i = 1; i < levels; ++i) expr = BindingExpr::Default{std::move(expr), Json()};
  return expr;
}

// Built as a `BindingExpr` directly, so the bound applies to evaluation itself. 128 levels
// evaluate to 1, while 129 fail with `BindingParseError` before yielding any value.
TEST(BindingEvaluatorTest, NestingIsBoundedAtTheJsonLimit) {
  const NodeResults results;
  const Json input = Json::object();
  const auto deepest = evaluate_binding(nested_defaults(128), results, input, nullptr, std::nullopt, std::nullopt,
                                        nullptr, false);
  expect_yield(deepest, "1");
  const auto too_deep = evaluate_binding(nested_defaults(129), results, input, nullptr, std::nullopt, std::nullopt,
                                         nullptr, false);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().code, FrameworkErrorCode::BindingParseError);
  EXPECT_EQ(too_deep.error().message, "binding expression is nested more than 128 levels deep");
}

TEST(BindingEvaluatorTest, LeavesItsContextUnchanged) {
  // `before` is a second `NodeResults` whose entries are compared below against the evaluated map,
  // entry for entry.
  const NodeResults results = results_of(kResults);
  const NodeResults before = results;
  const Json input = read(kInput);
  LoopState loop_state;
  loop_state.tail_output = std::make_shared<const Json>(read(R"({"v": 1})"));
  loop_state.iteration = 1;
  const Json expr_json = sources_of("merge", {ref("m1"), ref("m2"), collect("three")});
  // Decoded straight into a `BindingExpr`, so this test skips the `Binding` resolution step used
  // by `evaluate`.
  auto expr = agent_proto::encoding::from_json<BindingExpr>(expr_json);
  ASSERT_TRUE(expr.has_value());
  const auto got = evaluate_binding(*expr, results, input, nullptr, std::nullopt, std::nullopt, &loop_state, false);
  ASSERT_TRUE(got.has_value());
  // Merging m1 with m2 gives `"b": 2`; m1 must still read `"b": 1`, so the merge wrote into a new
  // object, not into m1's stored value.
  EXPECT_TRUE(agent_proto::json::exact_equal(*results.find("m1"), read(R"({"a": 1, "b": 1})")));
  // The entry returned by `find` must equal the one in the copy taken before evaluation.
  EXPECT_EQ(results.find("m1"), before.find("m1"));
  EXPECT_TRUE(agent_proto::json::exact_equal(input, read(kInput)));
  // Evaluation reads loop state through a pointer but must not advance the counter.
  EXPECT_EQ(loop_state.iteration, 1u);
}

}  // namespace
}  // namespace agent_dag::transform
