/*
 * Tests `assemble_input_with_mode`, which builds one node's input object from a `BindingMap`. Each
 * bound field's value is placed over the workflow input's fields. A field whose binding yields
 * nothing is left out, even when the input had that field, and input that is not an object
 * contributes no fields. `bindings_of` decodes bindings from JSON text, `assemble` adapts the
 * optional fan-out and loop context, and `expect_assembled` checks either the exact object or the
 * exact error. An edge-case table and three golden workflow scenarios run through `run_steps` in
 * strict and lenient mode, and a last test checks that assembly reads only the results snapshot it
 * is given.
 */
#include "agent_dag/transform/input_assembly.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "support/json_text.hpp"

namespace agent_dag::transform {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::results_of;

// Keeps test inputs and expected objects as JSON text.
Json json_of(std::string_view text) { return test_support::read_json(text); }

// Bindings in their JSON form: a string is a binding text, an object a structured expression.
BindingMap bindings_of(std::string_view object_text) {
  // A bindings text that does not decode records a test failure and returns an empty map, so the
  // case cannot pass silently.
  auto bindings = agent_proto::encoding::from_text<BindingMap>(object_text);
  if (!bindings) {
    ADD_FAILURE() << "bad bindings in test: " << object_text;
    return {};
  }
  return std::move(*bindings);
}

// What an assembly should give: the input object, or the error with its code and exact message.
struct Expected {
  // An empty `error` means the assembly must succeed and equal `object`. `code` is only checked
  // when `error` is set, which is why its default does not matter.
  std::string_view object = {};
  FrameworkErrorCode code = FrameworkErrorCode::InternalError;
  std::string_view error = {};
};
// Only the object is set; the error message stays empty, which marks the expectation as a success.
Expected object(std::string_view text) { return Expected{text}; }
Expected mapping_failed(std::string_view message) {
  return Expected{{}, FrameworkErrorCode::BindingMappingFailed, message};
}
Expected parse_failed(std::string_view message) { return Expected{{}, FrameworkErrorCode::BindingParseError, message}; }

void expect_assembled(const std::expected<Json, FrameworkError>& got, const Expected& expected) {
  // The branch is chosen by whether an error message was given, not by `code`.
  if (!expected.error.empty()) {
    ASSERT_FALSE(got.has_value()) << "assembled " << agent_proto::json::dump(*got);
    EXPECT_EQ(got.error().code, expected.code);
    EXPECT_EQ(got.error().message, expected.error);
    EXPECT_FALSE(got.error().retryable);
    EXPECT_FALSE(got.error().details.has_value());
    return;
  }
  // On an unexpected failure, stops the case and prints the error's text.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(agent_proto::json::exact_equal(*got, json_of(expected.object)))
      << "assembled " << agent_proto::json::dump(*got) << "\nexpected  " << expected.object;
}

// Fan-out and loop context of one dispatch; absent parts stay absent.
struct Dispatch {
  // Absent members mean "not in a fan-out". `loop_state` is borrowed, so the caller's `LoopState`
  // must outlive the call; null means "not in a loop".
  std::optional<std::string_view> element = std::nullopt;
  std::optional<std::uint64_t> index = std::nullopt;
  std::optional<std::uint64_t> count = std::nullopt;
  const LoopState* loop_state = nullptr;
};

std::expected<Json, FrameworkError> assemble(const BindingMap& bindings, const NodeResults& results,
                                             const Json& input, const Dispatch& dispatch, bool lenient) {
  // The parsed element lives in this frame until assembly returns, keeping the pointer passed
  // below valid.
  const std::optional<Json> element = dispatch.element ? std::optional(json_of(*dispatch.element)) : std::nullopt;
  return assemble_input_with_mode(bindings, results, input, element ? &*element : nullptr, dispatch.index,
                                  dispatch.count, dispatch.loop_state, lenient);
}

// The full message a binding text of `nonsense` produces, prefix included.
constexpr std::string_view kUnrecognised =
    "Failed to parse binding expression 'nonsense': unrecognized binding expression. Expected 'agent.field', "
    "input(\"field\"), literal(value), each(\"agent.field\"), collect(\"agent\"), etc.";

// Fields are assembled in byte order of their names, and the first field that fails decides the
// error. So "a" fails before "b", and "B" before "a", because uppercase sorts first. A parse error
// fails the whole assembly even in lenient mode. Stream-only and race-only bindings add no field.
// A bound field that yields nothing also removes the same-named input field.
TEST(InputAssemblyTest, EdgeCases) {
  struct Case {
    std::string_view name;
    std::string_view bindings;
    std::string_view input;
    bool lenient;
    Expected expected;
  };
  constexpr std::string_view kUp = R"({"up": {"x": 1}})";
  const std::vector<Case> cases = {
      {"NoBindingsPassTheInputThrough", "{}", R"({"a": 1})", false, object(R"({"a": 1})")},
      {"BoundFieldWinsOverTheInput", R"j({"a": "literal(2)"})j", R"({"a": 1, "b": 3})", false,
       object(R"({"a": 2, "b": 3})")},
      {"FieldReferenceFromUpstreamWins", R"({"a": "up.x"})", R"({"a": 9})", false, object(R"({"a": 1})")},
      {"PathThatFindsNothingIsNotRefilled", R"({"a": "up.missing"})", R"({"a": 1, "b": 3})", false,
       object(R"({"b": 3})")},
      {"LenientMissingNodeIsNotRefilled", R"({"a": "gone.x"})", R"({"a": 1, "b": 3})", true,
       object(R"({"b": 3})")},
      {"StrictMissingNodeFails", R"({"a": "gone.x"})", R"({"a": 1, "b": 3})", false,
       mapping_failed("Output from agent 'gone' not available")},
      {"NullBindingSetsNull", R"j({"a": "literal(null)"})j", R"({"a": 1})", false, object(R"({"a": null})")},
      {"ListInputAddsNothing", R"j({"x": "literal(1)"})j", "[1, 2]", false, object(R"({"x": 1})")},
      {"TextInputAddsNothing", R"j({"x": "literal(1)"})j", R"("text")", false, object(R"({"x": 1})")},
      {"NullInputAddsNothing", R"j({"x": "literal(1)"})j", "null", false, object(R"({"x": 1})")},
      {"NoBindingsAndAListInputGiveAnEmptyObject", "{}", "[1]", false, object("{}")},
      {"StreamOnlyGivesNoField", R"({"s": {"type": "stream", "agent": "up"}})", R"({"s": 5})", false,
       object("{}")},
      {"RaceOnlyGivesNoField", R"({"r": {"type": "race", "agents": ["up"], "cancel_losers": true}})", "{}", false,
       object("{}")},
      {"StructuredAndTextBindingsTogether",
       R"({"m": {"type": "merge", "sources": [{"type": "field_ref", "agent": "up", "field_path": []},
                                               {"type": "literal", "value": {"y": 2}}]},
           "t": "up.x"})",
       R"({"z": true})", false, object(R"({"m": {"x": 1, "y": 2}, "t": 1, "z": true})")},
      {"OneBindingThatDoesNotParseFailsTheWhole", R"j({"a": "literal(1)", "b": "nonsense", "c": "up.x"})j", "{}", true,
       parse_failed(kUnrecognised)},
      {"FirstFieldInByteOrderDecidesTheErrorMappingFirst", R"({"b": "nonsense", "a": "gone.x"})", "{}", false,
       mapping_failed("Output from agent 'gone' not available")},
      {"FirstFieldInByteOrderDecidesTheErrorParseFirst", R"({"b": "gone.x", "a": "nonsense"})", "{}", false,
       parse_failed(kUnrecognised)},
      {"UpperCaseSortsBeforeLowerCase", R"({"a": "other.x", "B": "gone.x"})", "{}", false,
       mapping_failed("Output from agent 'gone' not available")},
      {"WhenConditionErrorFailsTheAssembly",
       R"j({"w": {"type": "when", "condition": "or(up.x, up.y, up.z)", "then_expr": {"type": "literal", "value": 1},
                 "else_expr": {"type": "literal", "value": 2}}})j",
       "{}", true, parse_failed("expected exactly two arguments, got 3")},
  };
  // The same upstream snapshot, with only "up" present, serves every case.
  const NodeResults results = results_of(kUp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_assembled(assemble(bindings_of(c.bindings), results, json_of(c.input), Dispatch{}, c.lenient), c.expected);
  }
}

// One dispatch of a workflow scenario, with what strict and lenient assembly give.
struct Step {
  // Strict and lenient expectations are kept apart because a missing upstream node fails one and
  // only omits the field in the other.
  std::string_view name;
  Dispatch dispatch;
  Expected strict;
  Expected lenient;
};

void run_steps(const BindingMap& bindings, const NodeResults& results, const Json& input,
               const std::vector<Step>& steps) {
  // Each step is run in both modes against the same results, and the trace tags the step name and
  // mode.
  for (const auto& step : steps) {
    for (const bool lenient : {false, true}) {
      SCOPED_TRACE(std::string(step.name) + (lenient ? " (lenient)" : " (strict)"));
      expect_assembled(assemble(bindings, results, input, step.dispatch, lenient),
                       lenient ? step.lenient : step.strict);
    }
  }
}

// plan lists three items; work fans out over them; summary collects work's results; audit was
// skipped and left no entry.
TEST(InputAssemblyTest, GoldenFanOutAndFanIn) {
  // The input's "item" field shows that a bound field of the same name overrides it, while "job"
  // passes through to every instance.
  const Json input = json_of(R"({"job": "j1", "item": "from the workflow input"})");
  NodeResults results = results_of(R"({
    "plan": {"items": [{"id": "x", "size": 3}, {"id": "y", "size": 8}, {"id": "z", "size": 5}], "owner": "ops"},
    "plan#status": "completed",
    "plan#attempts": 1
  })");
  const BindingMap work = bindings_of(R"j({
    "item": "each('plan.items')",
    "position": "each_index()",
    "total": "each_count()",
    "owner": "plan.owner"
  })j");
  const std::string_view elements[] = {R"({"id": "x", "size": 3})", R"({"id": "y", "size": 8})",
                                       R"({"id": "z", "size": 5})"};
  const Expected instances[] = {
      object(R"({"item": {"id": "x", "size": 3}, "job": "j1", "owner": "ops", "position": 0, "total": 3})"),
      object(R"({"item": {"id": "y", "size": 8}, "job": "j1", "owner": "ops", "position": 1, "total": 3})"),
      object(R"({"item": {"id": "z", "size": 5}, "job": "j1", "owner": "ops", "position": 2, "total": 3})"),
  };
  // Each instance gets element i, index i and count 3, so "position" runs 0, 1, 2 and "total"
  // stays 3.
  run_steps(work, results, input,
            {
                {"work#0", Dispatch{elements[0], 0, 3}, instances[0], instances[0]},
                {"work#1", Dispatch{elements[1], 1, 3}, instances[1], instances[1]},
                {"work#2", Dispatch{elements[2], 2, 3}, instances[2], instances[2]},
            });

  // The same shared value backs both the plain "work" entry and "work#collected", so `collect`
  // finds the list.
  const auto collected = std::make_shared<const Json>(
      json_of(R"([{"id": "x", "score": 3}, {"id": "y", "score": 8}, {"id": "z", "score": 5}])"));
  results.set("work", collected);
  results.set("work#collected", collected);
  results.set("work#status", Json("completed"));
  // "big" keeps ids whose score is above 4, giving `["y", "z"]`. "note" names audit, which has no
  // entry, so strict fails and lenient leaves "note" out. The unbound "item" then comes from the
  // workflow input.
  const BindingMap summary = bindings_of(R"j({
    "big": "collect('work.id', where=work.score > 4)",
    "scores": "collect('work.score')",
    "all": "collect(work)",
    "count": "collect_count(work)",
    "note": "audit.note"
  })j");
  run_steps(summary, results, input,
            {
                {"summary", Dispatch{}, mapping_failed("Output from agent 'audit' not available"),
                 object(R"({"all": [{"id": "x", "score": 3}, {"id": "y", "score": 8}, {"id": "z", "score": 5}],
                            "big": ["y", "z"], "count": 3, "item": "from the workflow input", "job": "j1",
                            "scores": [3, 8, 5]})")},
            });
}

// draft (head) and review (tail) run three iterations; the driver updates the loop state as the
// executor does: head output after the head, tail output after the tail, the counter at the end.
TEST(InputAssemblyTest, GoldenThreeIterationLoop) {
  // `loop_index()` overrides the input's "round" of 99 in each iteration.
  const Json input = json_of(R"({"topic": "rivers", "round": 99})");
  // Iteration 0 takes the "none" default and has no "previous". Iteration 1 reads "too long" from
  // the tail's output and gets d0 as "previous". Iteration 2's tail output lacks "comments", so
  // "feedback" is left out rather than defaulted.
  const BindingMap head = bindings_of(R"j({
    "topic": "input(topic)",
    "feedback": "loop('review.comments', default=\"none\")",
    "round": "loop_index()",
    "previous": "loop_previous()"
  })j");
  // "last" reads the previous tail output: null on iteration 0, then `false` from iterations 0 and
  // 1. "draft" reads the head output just stored under "draft".
  const BindingMap tail =
      bindings_of(R"j({"draft": "draft.text", "round": "loop_index()", "last": "loop('review.ok')"})j");
  const std::string_view head_outputs[] = {R"({"text": "d0"})", R"({"text": "d1"})", R"({"text": "d2"})"};
  const std::string_view tail_outputs[] = {R"({"comments": "too long", "ok": false})", R"({"ok": false})",
                                           R"({"comments": "fine", "ok": true})"};
  const std::string_view head_inputs[] = {
      R"({"feedback": "none", "round": 0, "topic": "rivers"})",
      R"({"feedback": "too long", "previous": {"text": "d0"}, "round": 1, "topic": "rivers"})",
      R"({"previous": {"text": "d1"}, "round": 2, "topic": "rivers"})",
  };
  const std::string_view tail_inputs[] = {
      R"({"draft": "d0", "last": null, "round": 0, "topic": "rivers"})",
      R"({"draft": "d1", "last": false, "round": 1, "topic": "rivers"})",
      R"({"draft": "d2", "last": false, "round": 2, "topic": "rivers"})",
  };
  NodeResults results;
  LoopState state;
  // The order per iteration is fixed: assemble the head, store its output, assemble the tail,
  // store its output, then advance the counter. Moving a step would change which outputs each
  // assembly sees.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string iteration = "iteration " + std::to_string(i);
    run_steps(head, results, input,
              {{iteration + " head", Dispatch{.loop_state = &state}, object(head_inputs[i]), object(head_inputs[i])}});
    // Set before the tail runs, so the tail's "draft.text" and the next head's `loop_previous()`
    // both see it.
    state.head_output = std::make_shared<const Json>(json_of(head_outputs[i]));
    results.set("draft", state.head_output);
    run_steps(tail, results, input,
              {{iteration + " tail", Dispatch{.loop_state = &state}, object(tail_inputs[i]), object(tail_inputs[i])}});
    state.tail_output = std::make_shared<const Json>(json_of(tail_outputs[i]));
    results.set("review", state.tail_output);
    ++state.iteration;
  }
}

// fetch failed after three attempts and left a partial output; recover reads its failure record.
TEST(InputAssemblyTest, GoldenOnFailurePath) {
  // fetch has failure records but no plain output entry, so "fetch.body" fails strict assembly and
  // is omitted when lenient. index has no "#error", so "index_error" is null.
  const Json input = json_of(R"({"url": "https://example.test/feed"})");
  const NodeResults results = results_of(R"({
    "fetch#error": {"code": "WORKER_EXECUTION_ERROR", "message": "timeout", "retryable": true},
    "fetch#status": "failed",
    "fetch#attempts": 3,
    "fetch#partial": {"pages": [1, 2]},
    "index": {"pages": 10},
    "index#status": "completed"
  })");
  const BindingMap recover = bindings_of(R"({
    "reason": "on_failure('fetch').error",
    "partial": "on_failure('fetch').partial_output",
    "attempts": "on_failure('fetch').attempt_count",
    "status": "on_complete('fetch').status",
    "result": "on_complete('fetch').result_or_null",
    "index_error": "on_complete('index').error_or_null",
    "total": "index.pages",
    "body": "fetch.body"
  })");
  run_steps(recover, results, input,
            {
                {"recover", Dispatch{}, mapping_failed("Output from agent 'fetch' not available"),
                 object(R"({"attempts": 3, "index_error": null, "partial": {"pages": [1, 2]},
                            "reason": {"code": "WORKER_EXECUTION_ERROR", "message": "timeout", "retryable": true},
                            "result": null, "status": "failed", "total": 10,
                            "url": "https://example.test/feed"})")},
            });
}

// Assembly reads the snapshot it was given: entries set on the map afterwards are not seen, and
// the snapshot's values are the map's own, not copies.
TEST(InputAssemblyTest, ReadsTheSnapshotItWasGiven) {
  NodeResults results = results_of(R"({"up": {"x": 1}})");
  // The copy is taken before the changes below, so it still maps "up" to x = 1 and has no "late"
  // entry.
  const NodeResults snapshot = results;
  results.set("up", json_of(R"({"x": 2})"));
  results.set("late", json_of(R"({"y": 3})"));
  const BindingMap bindings = bindings_of(R"({"x": "up.x", "y": "late.y"})");
  // Lenient, so the missing "late" omits "y" instead of failing; only x = 1 from the earlier
  // snapshot appears.
  expect_assembled(assemble(bindings, snapshot, Json::object(), Dispatch{}, true), object(R"({"x": 1})"));
  // The updated map sees both the new "up" value and the added "late" entry.
  expect_assembled(assemble(bindings, results, Json::object(), Dispatch{}, true), object(R"({"x": 2, "y": 3})"));
}

}  // namespace
}  // namespace agent_dag::transform
