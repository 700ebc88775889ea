/*
 * Checks the one-line progress text printed for each DAG event and for a run's id. Each case
 * builds an event, passes it to progress_line (or dag_id_line) and compares the exact line, so the
 * leading symbol, the spacing and the brackets all count. The escape cases show that any text
 * taken from an event is escaped before it reaches the line.
 */
#include "lib/run_progress.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli {
namespace {

using agent_dag::execution::DagEvent;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

// The scope vector never changes a line: the same event with and without a scope gives the same
// shape. An instance is appended after '#' exactly as given, so node "a" with instance "a#2"
// prints "a#a#2".
TEST(RunProgressTest, OneLinePerEvent) {
  const FrameworkError timeout(FrameworkErrorCode::WorkerTimeout, "worker 'a' took too long");
  const FrameworkError codec(FrameworkErrorCode::ProtoCodecError, "");
  const std::vector<std::string> scope{"team"};
  struct Case {
    std::string name;
    DagEvent event;
    std::string line;
  };
  // A failure adds two spaces, the error code's name in brackets and the message, even an empty
  // one. A skip or cancel reason appears in parentheses whenever the optional holds a value, so an
  // empty reason still prints "()". The plan summary is written as compact JSON with its keys in
  // sorted order, hence "edges" before "nodes", and a null summary prints as "null".
  const std::vector<Case> cases = {
      {"DagStarted", DagEvent::DagStarted{"dag-1"}, "\u25B8 dag started (dag-1)"},
      {"DagStartedWithoutId", DagEvent::DagStarted{""}, "\u25B8 dag started ()"},
      {"NodeStarted", DagEvent::NodeStarted{"a", std::nullopt, scope}, "\u25B6 a"},
      {"NodeStartedInstance", DagEvent::NodeStarted{"a", "a#2", std::nullopt}, "\u25B6 a#a#2"},
      {"NodeCompleted", DagEvent::NodeCompleted{"b", std::nullopt, Json::parse(R"({"out":1})"), scope}, "\u2713 b"},
      {"NodeCompletedInstance", DagEvent::NodeCompleted{"b", "3", Json(), std::nullopt}, "\u2713 b#3"},
      {"NodeFailed", DagEvent::NodeFailed{"c", std::nullopt, timeout, std::nullopt},
       "\u2717 c  [WorkerTimeout] worker 'a' took too long"},
      {"NodeFailedInstanceEmptyMessage", DagEvent::NodeFailed{"c", "0", codec, scope}, "\u2717 c#0  [ProtoCodecError] "},
      {"NodeSkipped", DagEvent::NodeSkipped{"d", std::nullopt, scope}, "\u21B7 d"},
      {"NodeSkippedReason", DagEvent::NodeSkipped{"d", "condition_false", std::nullopt}, "\u21B7 d  (condition_false)"},
      {"NodeSkippedEmptyReason", DagEvent::NodeSkipped{"d", "", std::nullopt}, "\u21B7 d  ()"},
      {"NodeCancelled", DagEvent::NodeCancelled{"e", std::nullopt, std::nullopt}, "\u2298 e"},
      {"NodeCancelledInstance", DagEvent::NodeCancelled{"e", "e#1", scope}, "\u2298 e#e#1"},
      {"DagCompleted", DagEvent::DagCompleted{{{"a", Json(1)}}}, "\u2713 dag completed"},
      {"DagFailed", DagEvent::DagFailed{timeout, {{"a", Json(1)}}}, "\u2717 dag failed  [WorkerTimeout] worker 'a' took too long"},
      {"DagCancelled", DagEvent::DagCancelled{{}, std::nullopt}, "\u2298 dag cancelled"},
      {"DagCancelledReason", DagEvent::DagCancelled{{{"a", Json(1)}}, "timeout"}, "\u2298 dag cancelled (timeout)"},
      {"DagCancelledEmptyReason", DagEvent::DagCancelled{{}, ""}, "\u2298 dag cancelled ()"},
      {"OrchestratorPlanning", DagEvent::OrchestratorPlanning{"planner"}, "\u25C6 planning (planner)\u2026"},
      {"OrchestratorPlanComplete",
       DagEvent::OrchestratorPlanComplete{"planner", Json::parse(R"({"nodes": [ "a", "b" ], "edges": 1})")},
       "\u25C6 plan ready (planner): {\"edges\":1,\"nodes\":[\"a\",\"b\"]}"},
      {"OrchestratorPlanCompleteNullSummary", DagEvent::OrchestratorPlanComplete{"p", Json()},
       "\u25C6 plan ready (p): null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_line(c.event), c.line);
  }
}

TEST(RunProgressTest, ControlCharactersOfTheEventAreShownEscaped) {
  const FrameworkError multi_line(FrameworkErrorCode::WorkerTimeout, "first\nsecond\x1b[0m");
  struct Case {
    std::string name;
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"NodeName", progress_line(DagEvent::NodeStarted{"a\x1b[2J", "\a", std::nullopt}), "\u25B6 a\\u001b[2J#\\u0007"},
      {"ErrorMessage", progress_line(DagEvent::NodeFailed{"c\r", std::nullopt, multi_line, std::nullopt}),
       "\u2717 c\\u000d  [WorkerTimeout] first\\u000asecond\\u001b[0m"},
      {"Reason", progress_line(DagEvent::DagCancelled{{}, "user\xc2\x9b"}), "\u2298 dag cancelled (user\\u009b)"},
      {"RunId", dag_id_line("dag\x7f\xff"), "\u25B6 dag_id=dag\\u007f\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

// The id line is the prefix "dag_id=" followed by the id; an empty id leaves the bare prefix.
TEST(RunProgressTest, TheRunsIdLine) {
  EXPECT_EQ(dag_id_line("dag-0f8fad5bd9cb469fa16570867728950e"), "\u25B6 dag_id=dag-0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(dag_id_line(""), "\u25B6 dag_id=");
}

}  // namespace
}  // namespace agent_cli
