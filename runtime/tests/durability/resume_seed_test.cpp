// The seed of a resumed run: later rows of a node override earlier ones, the attempt count is
// the last row's, unusable output blobs leave the node to run again, and the in-flight list
// names the nodes handed to a worker that never settled. Also over real databases: rows the
// journal wrote within one second come back, and resolve, in the order they were appended.

#include "agent_runtime/durability/resume_seed.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_runtime/durability/storage_journal.hpp"
#include "durability/journal_fixture.hpp"
#include "support/log_capture.hpp"

namespace agent_runtime::durability {
namespace {

using agent_dag::journal::NodeJournalEvent;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_storage::dag_runs::DagNodeEventRecord;
using agent_storage::dag_runs::NodeEventKind;
using Results = std::map<std::string, std::string>;  // node to its result as compact JSON text
using Attempts = std::map<std::string, std::uint32_t>;
using Names = std::vector<std::string>;

// A row of node `node`; `blob` is the output of a completion and the error blob otherwise.
DagNodeEventRecord row(std::string node, NodeEventKind kind, std::uint32_t attempt,
                       std::optional<std::string> blob = std::nullopt) {
  // Sets only the fields that build_resume_seed reads in these tests. The event id is built from
  // the node, the kind's text and the attempt, so row("A", kCompleted, 2) gets "e-A-completed-2".
  // The log test below expects that id, and the fixed run id "run-7", inside the warning text.
  DagNodeEventRecord record;
  record.event_id = "e-" + node + "-" + std::string(kind.text()) + "-" + std::to_string(attempt);
  record.run_id = "run-7";
  record.node_name = std::move(node);
  record.kind = kind;
  record.attempt = attempt;
  // Only a completion stores its blob as output. Every other kind, dispatched included, puts it in
  // error_blob, so one helper builds a failure with "{}", a skip with its reason or a too-large
  // row with its message.
  if (kind == NodeEventKind::Completed) {
    record.output_blob = std::move(blob);
  } else {
    record.error_blob = std::move(blob);
  }
  return record;
}

// Compares results as dump() text, which is compact: the row blob `{"x": 1}` in the first table
// comes back as `{"x":1}`.
Results results_of(const ResumeSeed& seed) {
  Results results;
  for (const auto& [node, value] : seed.node_results) results[node] = value.dump();
  return results;
}

// Checks results, attempt counts and the in-flight list in one call. An empty `in_flight` asserts
// that no node is in flight.
void expect_seed(const ResumeSeed& seed, const Results& results, const Attempts& attempts, const Names& in_flight) {
  EXPECT_EQ(results_of(seed), results);
  EXPECT_EQ(seed.attempt_counts, attempts);
  EXPECT_EQ(seed.in_flight, in_flight);
}

constexpr auto kDispatched = NodeEventKind::Dispatched;
constexpr auto kCompleted = NodeEventKind::Completed;
constexpr auto kFailed = NodeEventKind::Failed;
constexpr auto kSkipped = NodeEventKind::Skipped;
constexpr auto kCancelled = NodeEventKind::Cancelled;
constexpr auto kTooLarge = NodeEventKind::SnapshotTooLarge;

// Rows are given in append order, and each case resolves them with no worker names.
TEST(ResumeSeedTest, TheLastSettlingRowOfANodeDecidesItsResultAndTheLastRowItsAttempts) {
  struct Case {
    std::string_view name;
    std::vector<DagNodeEventRecord> rows;
    Results results;
    Attempts attempts;
  };
  // In "TheLastAttemptCountsNotTheLargest", a dispatch at attempt 3 followed by a completion at
  // attempt 1 leaves a count of 1. In "CompletedThenDispatchedAgain", the dispatch raises the
  // count to 2 without dropping the result, because a dispatch does not settle a node.
  const std::vector<Case> cases = {
      {"NoRows", {}, {}, {}},
      {"FailedThenCompletedOnTheSecondAttempt",
       {row("A", kDispatched, 1), row("A", kFailed, 1, "{}"), row("A", kDispatched, 2),
        row("A", kCompleted, 2, R"({"x": 1})")},
       {{"A", R"({"x":1})"}},
       {{"A", 2}}},
      {"CompletedThenDispatchedAgainKeepsTheResult",
       {row("B", kCompleted, 1, "5"), row("B", kDispatched, 2)},
       {{"B", "5"}},
       {{"B", 2}}},
      {"CompletedThenFailedHasNoResult", {row("C", kCompleted, 1, "5"), row("C", kFailed, 2, "{}")}, {}, {{"C", 2}}},
      {"SkippedCancelledAndTooLargeEachRemoveTheResult",
       {row("S", kCompleted, 1, "1"), row("S", kSkipped, 1, "why"), row("K", kCompleted, 1, "2"),
        row("K", kCancelled, 1), row("T", kCompleted, 1, "3"),
        row("T", kTooLarge, 2, "output snapshot exceeded max_snapshot_bytes (9 bytes)")},
       {},
       {{"S", 1}, {"K", 1}, {"T", 2}}},
      {"TheLastAttemptCountsNotTheLargest", {row("A", kDispatched, 3), row("A", kCompleted, 1, "0")}, {{"A", "0"}},
       {{"A", 1}}},
      {"ACompletionWithoutOutputLeavesTheResultAsItWas",
       {row("A", kCompleted, 1, "1"), row("A", kCompleted, 2), row("B", kCompleted, 1)},
       {{"A", "1"}},
       {{"A", 2}, {"B", 1}}},
      {"NodesAreResolvedApart",
       {row("A", kDispatched, 1), row("B", kDispatched, 1), row("B", kCompleted, 1, "[1,2]"),
        row("A", kFailed, 1, "{}")},
       {{"B", "[1,2]"}},
       {{"A", 1}, {"B", 1}}},
  };
  // No worker names are passed, so no node can be in flight in any case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResumeSeed seed = build_resume_seed(c.rows);
    expect_seed(seed, c.results, c.attempts, {});
  }
}

TEST(ResumeSeedTest, AnOutputBlobThatIsNotJsonCountsItsAttemptAndIsLoggedWithTheRun) {
  agent_proto::test_support::LogCapture logs;
  // A's second completion has an unparsable blob, so its earlier result "1" stays while its count
  // still moves to 2. B's empty blob gives B an attempt count but no result.
  const ResumeSeed seed =
      build_resume_seed({row("A", kCompleted, 1, "1"), row("A", kCompleted, 2, "{not json"), row("B", kCompleted, 1, "")});
  expect_seed(seed, {{"A", "1"}}, {{"A", 2}, {"B", 1}}, {});
  // One warning per unusable blob, in row order. The first is checked field by field, the second
  // only by its full text with the parser's message appended.
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].level, agent_log::Level::warn);
  EXPECT_EQ(lines[0].target, "agent_runtime::durability");
  EXPECT_EQ(lines[0].message, "dag node-event output blob is not valid JSON; the node runs again");
  EXPECT_EQ(lines[0].text, "dag node-event output blob is not valid JSON; the node runs again run_id=run-7 node=A "
                           "event_id=e-A-completed-2 error=key must be a string at line 1 column 2");
  EXPECT_EQ(lines[1].text, "dag node-event output blob is not valid JSON; the node runs again run_id=run-7 node=B "
                           "event_id=e-B-completed-1 error=EOF while parsing a value at line 1 column 0");
}

TEST(ResumeSeedTest, InFlightNodesWereDispatchedAfterTheirLastSettlingRowAndRunAGivenWorker) {
  // "settled" is dispatched at attempt 2 and then skipped at attempt 1, so its count is 1 and it
  // is not in flight. "big" has only a too-large row naming the input snapshot and is expected in
  // flight. The output too-large row of "big-out" settles it.
  const std::vector<DagNodeEventRecord> rows = {
      row("done", kDispatched, 1),     row("done", kCompleted, 1, "1"),
      row("open", kDispatched, 1),     row("retried", kDispatched, 1),
      row("retried", kFailed, 1, "{}"), row("retried", kDispatched, 2),
      row("settled", kDispatched, 2),  row("settled", kSkipped, 1),
      row("big", kTooLarge, 1, "input snapshot exceeded max_snapshot_bytes (99 bytes)"),
      row("big-out", kDispatched, 1),  row("big-out", kTooLarge, 1, "output snapshot exceeded max_snapshot_bytes (9 bytes)"),
      row("open", kDispatched, 2),
  };
  struct Case {
    std::string_view name;
    Names workers;
    Names in_flight;
  };
  // The expected order follows each node's last dispatch: "retried" at its second dispatch, then
  // "big", then "open", whose second dispatch is the last row. A named worker without rows, such
  // as "unknown", adds nothing.
  const std::vector<Case> cases = {
      {"NoWorkersNamed", {}, {}},
      {"EveryWorkerInTheOrderOfTheirLastDispatch",
       {"done", "open", "retried", "settled", "big", "big-out"},
       {"retried", "big", "open"}},
      {"OnlyTheNamedOnes", {"open", "unknown"}, {"open"}},
      {"SettledNodesNeverAreInFlight", {"done", "settled", "big-out"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResumeSeed seed = build_resume_seed(rows, c.workers);
    EXPECT_EQ(seed.in_flight, c.in_flight);
    // Results and attempt counts do not depend on which workers are named, so every case expects
    // the same ones.
    expect_seed(seed, {{"done", "1"}},
                {{"done", 1}, {"open", 2}, {"retried", 2}, {"settled", 1}, {"big", 1}, {"big-out", 1}}, c.in_flight);
  }
}

// Derived so that INSTANTIATE_TEST_SUITE_P below runs the case once per backend, each with a fresh
// run row.
class ResumeSeedStoredTest : public test_support::JournalDatabaseTest {};

// Rows of one node written within the same second resolve as they were appended: a later row
// wins whatever the clock shows.
TEST_P(ResumeSeedStoredTest, RowsJournalledWithinOneSecondResolveInAppendOrder) {
  // A limit of 1000 bytes is far above every value here, so no row becomes too large.
  StorageJournal journal(storage_, kRunId, 1000);
  const FrameworkError boom(FrameworkErrorCode::WorkerExecutionError, "boom");
  // A text that fails to parse falls back to a null Json.
  const auto value = [](std::string_view text) { return agent_proto::json::parse(text).value_or(Json()); };
  // Traced: a ends with {"v":3} at attempt 3. b keeps 5, but its later dispatch puts it in flight
  // at count 2. c loses its result to the failure and has count 2. d has only a dispatch and is in
  // flight.
  const std::vector<NodeJournalEvent> events = {
      NodeJournalEvent::Dispatched{"a", 1, Json::object()},  NodeJournalEvent::Completed{"a", 1, value(R"({"v":1})")},
      NodeJournalEvent::Failed{"a", 2, boom},                NodeJournalEvent::Dispatched{"a", 3, Json::object()},
      NodeJournalEvent::Completed{"a", 3, value(R"({"v":3})")}, NodeJournalEvent::Completed{"b", 1, value("5")},
      NodeJournalEvent::Dispatched{"b", 2, std::nullopt},    NodeJournalEvent::Completed{"c", 1, value("5")},
      NodeJournalEvent::Failed{"c", 2, boom},                NodeJournalEvent::Dispatched{"d", 1, std::nullopt},
  };
  // The rows are appended back to back, so their timestamps can share one second. The seed is
  // correct only if the listing keeps append order.
  for (const auto& event : events) ASSERT_TRUE(test_support::run_void_task(journal.record_node_event(event)));
  const auto stored = rows();
  ASSERT_EQ(stored.size(), events.size());
  // "b" comes before "d" because b's last dispatch was appended earlier.
  const ResumeSeed seed = build_resume_seed(stored, Names{"a", "b", "c", "d"});
  expect_seed(seed, {{"a", R"({"v":3})"}, {"b", "5"}}, {{"a", 3}, {"b", 2}, {"c", 2}, {"d", 1}}, {"b", "d"});
}

INSTANTIATE_TEST_SUITE_P(Databases, ResumeSeedStoredTest,
                         testing::Values(test_support::sqlite_database(), test_support::postgres_database()),
                         test_support::kind_name);

}  // namespace
}  // namespace agent_runtime::durability
