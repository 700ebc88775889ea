/*
 * Checks the JSON form of DagEvent, a tagged variant of run and node events. Each event is encoded
 * with to_json and dumped to text, then the expected text is decoded back and compared with the
 * event, so both directions are held to one form. Decoding also accepts a positional array form
 * and ignores unknown members. Its refusals are compared by their exact message text.
 */
#include "agent_dag/execution/dag_event.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_writer.hpp"
#include "support/json_text.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::read_json;

std::string written(const DagEvent& event) { return agent_proto::json::dump(agent_proto::encoding::to_json(event)); }

FrameworkError worker_error() { return FrameworkError(FrameworkErrorCode::WorkerExecutionError, "boom"); }

// Optional members left empty are omitted, while a null result is written as null because result
// is required. Nested objects are sorted too, so {"z":1,"b":[2]} comes out with b first.
TEST(DagEventTest, WritesEachEventWithSortedMembersAndTypeLast) {
  struct Case {
    std::string_view name;
    DagEvent event;
    std::string_view json;
  };
  // The error inside NodeFailed and DagFailed is written with its members sorted as well, and
  // retryable is kept even when false.
  const std::vector<Case> cases = {
      {"DagStarted", DagEvent::DagStarted{"dag-1"}, R"({"dag_id":"dag-1","type":"dag_started"})"},
      {"NodeStartedWithoutScope", DagEvent::NodeStarted{"a", std::nullopt, std::nullopt},
       R"({"node":"a","type":"node_started"})"},
      {"NodeStartedOfAnInstance", DagEvent::NodeStarted{"a", "a#2", Scope{"team", "sub"}},
       R"({"instance":"a#2","node":"a","scope":["team","sub"],"type":"node_started"})"},
      {"NodeCompleted", DagEvent::NodeCompleted{"a", std::nullopt, read_json(R"({"z":1,"b":[2]})"), Scope{"t"}},
       R"({"node":"a","result":{"b":[2],"z":1},"scope":["t"],"type":"node_completed"})"},
      {"NodeCompletedWithNull", DagEvent::NodeCompleted{"a", std::nullopt, Json(), std::nullopt},
       R"({"node":"a","result":null,"type":"node_completed"})"},
      {"NodeFailed", DagEvent::NodeFailed{"a", "a#0", worker_error(), std::nullopt},
       R"({"error":{"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false},"instance":"a#0",)"
       R"("node":"a","type":"node_failed"})"},
      {"NodeSkippedWithoutReason", DagEvent::NodeSkipped{"b", std::nullopt, std::nullopt},
       R"({"node":"b","type":"node_skipped"})"},
      {"NodeSkipped", DagEvent::NodeSkipped{"b", "upstream node 'a' failed", std::nullopt},
       R"({"node":"b","reason":"upstream node 'a' failed","type":"node_skipped"})"},
      {"NodeCancelled", DagEvent::NodeCancelled{"c", std::nullopt, std::nullopt},
       R"({"node":"c","type":"node_cancelled"})"},
      {"DagCompletedKeysSorted", DagEvent::DagCompleted{ResultMap{{"b", Json(2)}, {"a", Json(1)}}},
       R"({"results":{"a":1,"b":2},"type":"dag_completed"})"},
      {"DagCompletedEmpty", DagEvent::DagCompleted{}, R"({"results":{},"type":"dag_completed"})"},
      {"DagFailed", DagEvent::DagFailed{worker_error(), ResultMap{{"a", Json(1)}}},
       R"({"error":{"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false},)"
       R"("partial_results":{"a":1},"type":"dag_failed"})"},
      {"DagCancelled", DagEvent::DagCancelled{ResultMap{}, "timeout"},
       R"({"partial_results":{},"reason":"timeout","type":"dag_cancelled"})"},
      {"DagCancelledWithoutReason", DagEvent::DagCancelled{ResultMap{}, std::nullopt},
       R"({"partial_results":{},"type":"dag_cancelled"})"},
      {"OrchestratorPlanning", DagEvent::OrchestratorPlanning{"planner"},
       R"({"orchestrator":"planner","type":"orchestrator_planning"})"},
      {"OrchestratorPlanComplete", DagEvent::OrchestratorPlanComplete{"planner", read_json(R"({"workers":["a"]})")},
       R"({"dag_summary":{"workers":["a"]},"orchestrator":"planner","type":"orchestrator_plan_complete"})"},
  };
  // Decoding the expected text must give an event equal to the one encoded, so every written form
  // is also readable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.event), c.json);
    // Decoding works from the parsed Json value rather than the text, so the order of members in
    // the input is free.
    auto back = agent_proto::encoding::from_json<DagEvent>(read_json(c.json));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.event);
  }
}

// type() returns the same snake_case tag that the JSON carries in "type".
TEST(DagEventTest, TypeNamesTheTag) {
  EXPECT_EQ(DagEvent(DagEvent::DagStarted{"x"}).type(), "dag_started");
  EXPECT_EQ(DagEvent(DagEvent::OrchestratorPlanComplete{"o", Json()}).type(), "orchestrator_plan_complete");
}

// An object may put type first and carry members of other events, which are dropped, and null
// stands for an absent optional. In the array form the tag comes first and the rest fill the
// event's members by position. Trailing optional members may be left off, as scope on node_started
// and reason on node_skipped.
TEST(DagEventTest, ReadsTheLenientForms) {
  struct Case {
    std::string_view name;
    std::string_view json;
    DagEvent expected;
  };
  // ["node_started","a"] is refused further down, so the instance may be null but must be present,
  // while the scope after it may be omitted.
  const std::vector<Case> cases = {
      {"TypeFirstAndUnknownMembersIgnored", R"({"type":"node_skipped","node":"b","result":5,"dag_id":"x"})",
       DagEvent::NodeSkipped{"b", std::nullopt, std::nullopt}},
      {"NullInstance", R"({"type":"node_started","node":"a","instance":null,"scope":null})",
       DagEvent::NodeStarted{"a", std::nullopt, std::nullopt}},
      {"NullResultIsAResult", R"({"type":"node_completed","node":"a","result":null})",
       DagEvent::NodeCompleted{"a", std::nullopt, Json(), std::nullopt}},
      {"ArrayWithNullInstance", R"(["node_started","a",null])", DagEvent::NodeStarted{"a", std::nullopt, std::nullopt}},
      {"ArrayWithScope", R"(["node_started","a","a#1",["t"]])", DagEvent::NodeStarted{"a", "a#1", Scope{"t"}}},
      {"ArraySkippedWithoutReason", R"(["node_skipped","b"])", DagEvent::NodeSkipped{"b", std::nullopt, std::nullopt}},
      {"ArrayCancelledWithoutReason", R"(["dag_cancelled",{}])", DagEvent::DagCancelled{ResultMap{}, std::nullopt}},
      {"ArrayDagStarted", R"(["dag_started","d"])", DagEvent::DagStarted{"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = agent_proto::encoding::from_json<DagEvent>(read_json(c.json));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

// Messages are matched in full, so any change to their wording fails here. Lengths in the array
// cases count the elements after the tag: ["dag_started","d","extra"] has two, one more than
// DagStarted's single member.
TEST(DagEventTest, RefusesMalformedEventsWithExactTexts) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view error;
  };
  // An empty array reports a missing type rather than a length, and a top-level string is refused
  // before any tag lookup.
  const std::vector<Case> cases = {
      {"NotAnObject", R"("node_started")",
       "invalid type: string \"node_started\", expected internally tagged enum DagEvent"},
      {"NoType", R"({"node":"a"})", "missing field `type`"},
      {"TypeNotAString", R"({"type":3,"node":"a"})", "invalid type: integer `3`, expected variant identifier"},
      {"UnknownType", R"({"type":"node_paused","node":"a"})",
       "unknown variant `node_paused`, expected one of `dag_started`, `node_started`, `node_completed`, "
       "`node_failed`, `node_skipped`, `node_cancelled`, `dag_completed`, `dag_failed`, `dag_cancelled`, "
       "`orchestrator_planning`, `orchestrator_plan_complete`"},
      {"MissingResult", R"({"type":"node_completed","node":"a"})", "missing field `result`"},
      {"MissingTotalError", R"({"type":"dag_failed","partial_results":{}})", "missing field `error`"},
      {"NodeNotAString", R"({"type":"node_started","node":5})", "invalid type: integer `5`, expected a string"},
      {"ScopeNotAList", R"({"type":"node_started","node":"a","scope":"t"})",
       "invalid type: string \"t\", expected a sequence"},
      {"EmptyArray", R"([])", "missing field `type`"},
      {"ArrayWithoutInstance", R"(["node_started","a"])",
       "invalid length 1, expected struct variant DagEvent::NodeStarted with 3 elements"},
      {"ArrayDagStartedEmpty", R"(["dag_started"])",
       "invalid length 0, expected struct variant DagEvent::DagStarted with 1 element"},
      {"ArrayTooLong", R"(["dag_started","d","extra"])", "invalid length 2, expected 1 element in sequence"},
      {"ArrayNodeStartedTooLong", R"(["node_started","a",null,null,1])",
       "invalid length 4, expected 3 elements in sequence"},
  };
  // Each refusal is checked by its message only, not by an error code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = agent_proto::encoding::from_json<DagEvent>(read_json(c.json));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace agent_dag::execution
