// The durable run journal over real databases: the row each node transition gives, the
// snapshot limit at its edges, the run row's statuses through whole runs of the real executor,
// and a store that refuses every write, which must leave the run's result as it is without a
// journal.

#include "agent_runtime/durability/storage_journal.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/json/text_reader.hpp"
#include "durability/journal_fixture.hpp"
#include "support/run_harness.hpp"
#include "support/uuid_text.hpp"

namespace agent_runtime::durability {
namespace {

using agent_dag::execution::DagEvent;
using agent_dag::journal::NodeJournalEvent;
using agent_dag::test_support::RunSetup;
using agent_dag::test_support::WorkerStep;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_storage::dag_runs::DagNodeEventRecord;
using agent_storage::dag_runs::DagRunStatus;
using test_support::JournalDatabaseTest;
using test_support::NotingStorage;
using test_support::run_void_task;
using Lines = std::vector<std::string>;

// A parse failure is reported as a test failure, and the case continues with a null value.
Json read_json(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  if (!value) ADD_FAILURE() << "bad JSON in test: " << text;
  return value ? std::move(*value) : Json();
}

// A row as a line: kind, node, attempt, then each blob that is present.
std::string row_text(const DagNodeEventRecord& row) {
  // Each absent blob adds nothing, which is how "dispatched a 3" shows a dispatch without input.
  std::string text = std::string(row.kind.text()) + " " + row.node_name + " " + std::to_string(row.attempt);
  if (row.input_blob) text += " in=" + *row.input_blob;
  if (row.output_blob) text += " out=" + *row.output_blob;
  if (row.error_blob) text += " err=" + *row.error_blob;
  return text;
}

Lines row_texts(const std::vector<DagNodeEventRecord>& rows) {
  Lines texts;
  for (const auto& row : rows) texts.push_back(row_text(row));
  return texts;
}

// "null" is 4 bytes, so at limit 1 it gives SnapshotTooLarge{4}. `{"a":1}` is 7 bytes: it passes
// at limit 7 and fails at 6, reporting 7. The quoted "é" is 3 characters but 4 bytes, and the
// bytes are what is measured.
TEST(StorageJournalTest, EncodesCompactJsonAndMeasuresItAgainstTheLimit) {
  struct Case {
    std::string_view name;
    std::string_view value;
    std::uint64_t limit;
    EncodedBlob expected;
  };
  const std::vector<Case> cases = {
      {"CompactWithKeysInOrder", R"({ "b" : [1, 2.5, null], "a" : {"x": "y z"} })", 1000,
       std::string(R"({"a":{"x":"y z"},"b":[1,2.5,null]})")},
      {"EscapesKept", R"("a\"b\n")", 1000, std::string(R"("a\"b\n")")},
      {"OneByteTextAtLimitOne", "7", 1, std::string("7")},
      {"NullOverLimitOne", "null", 1, SnapshotTooLarge{4}},
      {"ExactlyTheLimit", R"({"a":1})", 7, std::string(R"({"a":1})")},
      {"OneByteOver", R"({"a":1})", 6, SnapshotTooLarge{7}},
      {"LengthInBytesNotCharacters", R"("é")", 3, SnapshotTooLarge{4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoding is canonical: whitespace is dropped and keys are sorted, so the result is
    // compared as exact text.
    EXPECT_EQ(StorageJournal::encode_blob(read_json(c.value), c.limit), c.expected);
  }
}

TEST(StorageJournalTest, ALimitOfZeroIsOneAndNoJournalWhenDisabled) {
  // A limit of 0 is raised to 1, while any other value is kept. A null store is accepted here
  // because only the limit and the run id are read.
  EXPECT_EQ(StorageJournal(nullptr, "r", 0).max_snapshot_bytes(), 1U);
  EXPECT_EQ(StorageJournal(nullptr, "r", 5).max_snapshot_bytes(), 5U);
  // With the journal disabled, journal_for_run returns null whatever the limit. With it enabled,
  // it yields a StorageJournal with the same limit rule.
  EXPECT_EQ(journal_for_run(nullptr, "r", false, 5), nullptr);
  auto journal = std::dynamic_pointer_cast<StorageJournal>(journal_for_run(nullptr, "r", true, 0));
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(journal->run_id(), "r");
  EXPECT_EQ(journal->max_snapshot_bytes(), 1U);
}

class StorageJournalRowsTest : public JournalDatabaseTest {};

// Each case builds its own journal and limit over the same run row, so rows accumulate. The check
// is that exactly one row is added and that the newest row matches.
TEST_P(StorageJournalRowsTest, EachTransitionAppendsExactlyItsRowUnderAFreshId) {
  FrameworkError boom(FrameworkErrorCode::WorkerExecutionError, "boom");
  boom.details = read_json(R"({"k":"v"})");
  boom.retryable = true;
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    NodeJournalEvent event;
    std::string row;
  };
  // Skipped and Cancelled rows always carry attempt 1. Limit 0 acts as 1, so the one-byte output
  // "7" fits while null (4 bytes) becomes snapshot_too_large. The dispatch input and the
  // completion output are the only values measured: error and reason blobs pass at limit 1.
  const std::vector<Case> cases = {
      {"DispatchedWithInput", 1000, NodeJournalEvent::Dispatched{"a", 1, read_json(R"({"y":[true,null],"x":1})")},
       R"(dispatched a 1 in={"x":1,"y":[true,null]})"},
      {"DispatchedWithoutInput", 1000, NodeJournalEvent::Dispatched{"a", 3, std::nullopt}, "dispatched a 3"},
      {"Completed", 1000, NodeJournalEvent::Completed{"b", 2, read_json(R"({"b":"t","a":1.5})")},
       R"(completed b 2 out={"a":1.5,"b":"t"})"},
      {"FailedWritesTheErrorsJsonForm", 1000, NodeJournalEvent::Failed{"c", 4, boom},
       R"(failed c 4 err={"code":"WORKER_EXECUTION_ERROR","message":"boom","details":{"k":"v"},"retryable":true})"},
      {"SkippedIsAttemptOneWithTheReason", 1000, NodeJournalEvent::Skipped{"d", "upstream node 'c' failed"},
       "skipped d 1 err=upstream node 'c' failed"},
      {"SkippedWithoutAReason", 1000, NodeJournalEvent::Skipped{"d", std::nullopt}, "skipped d 1"},
      {"CancelledIsAttemptOne", 1000, NodeJournalEvent::Cancelled{"e"}, "cancelled e 1"},
      {"LimitZeroKeepsAOneByteOutput", 0, NodeJournalEvent::Completed{"f", 1, Json(7)}, "completed f 1 out=7"},
      {"LimitZeroRefusesNull", 0, NodeJournalEvent::Completed{"f", 2, Json()},
       "snapshot_too_large f 2 err=output snapshot exceeded max_snapshot_bytes (4 bytes)"},
      {"OutputExactlyAtTheLimit", 7, NodeJournalEvent::Completed{"g", 1, read_json(R"({"a":1})")},
       R"(completed g 1 out={"a":1})"},
      {"OutputOneByteOver", 6, NodeJournalEvent::Completed{"g", 5, read_json(R"({"a":1})")},
       "snapshot_too_large g 5 err=output snapshot exceeded max_snapshot_bytes (7 bytes)"},
      {"InputOneByteOver", 6, NodeJournalEvent::Dispatched{"h", 2, read_json(R"({"a":1})")},
       "snapshot_too_large h 2 err=input snapshot exceeded max_snapshot_bytes (7 bytes)"},
      {"ErrorsAreNotLimited", 1, NodeJournalEvent::Failed{"i", 1, boom},
       R"(failed i 1 err={"code":"WORKER_EXECUTION_ERROR","message":"boom","details":{"k":"v"},"retryable":true})"},
      {"ReasonsAreNotLimited", 1, NodeJournalEvent::Skipped{"j", "a reason longer than one byte"},
       "skipped j 1 err=a reason longer than one byte"},
  };
  // Collects event ids so the final check can prove that every append got a distinct id.
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorageJournal journal(storage_, kRunId, c.limit);
    const std::size_t before = rows().size();
    ASSERT_TRUE(run_void_task(journal.record_node_event(c.event)));
    const auto after = rows();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(row_text(after.back()), c.row);
    EXPECT_EQ(after.back().run_id, kRunId);
    EXPECT_TRUE(agent_proto::test_support::is_uuid_v4_hex_text(after.back().event_id)) << after.back().event_id;
    ids.insert(after.back().event_id);
  }
  EXPECT_EQ(ids.size(), cases.size());
  // Successful appends log nothing.
  EXPECT_TRUE(logs_.lines().empty());
}

// Only the five DAG-level events touch storage, each through one status update. Node and
// orchestrator events make no call and leave the row at "accepted". The steps run in order against
// one row, so each step sees the state the previous one left.
TEST_P(StorageJournalRowsTest, RunEventsSetTheRunStatusAndOthersTouchNoStorage) {
  auto noting = std::make_shared<NotingStorage>(storage_, false);
  StorageJournal journal(noting, kRunId, 1000);
  const FrameworkError boom(FrameworkErrorCode::WorkerExecutionError, "boom");
  struct Step {
    std::string_view name;
    DagEvent event;
    Lines notes;  // the storage calls the event makes
    DagRunStatus status;  // of the row afterwards
    bool completed_at;
  };
  // A terminal status can be overwritten: failed after completed still writes failed. A later
  // start sets "running" and clears completed_at.
  const std::vector<Step> steps = {
      {"NodeStarted", DagEvent::NodeStarted{"a", std::nullopt, std::nullopt}, {}, DagRunStatus::Accepted, false},
      {"NodeCompleted", DagEvent::NodeCompleted{"a", std::nullopt, Json(1), std::nullopt}, {}, DagRunStatus::Accepted,
       false},
      {"NodeFailed", DagEvent::NodeFailed{"a", std::nullopt, boom, std::nullopt}, {}, DagRunStatus::Accepted, false},
      {"NodeSkipped", DagEvent::NodeSkipped{"a", "why", std::nullopt}, {}, DagRunStatus::Accepted, false},
      {"NodeCancelled", DagEvent::NodeCancelled{"a", std::nullopt, std::nullopt}, {}, DagRunStatus::Accepted, false},
      {"OrchestratorPlanning", DagEvent::OrchestratorPlanning{"o"}, {}, DagRunStatus::Accepted, false},
      {"OrchestratorPlanComplete", DagEvent::OrchestratorPlanComplete{"o", Json::object()}, {},
       DagRunStatus::Accepted, false},
      {"Started", DagEvent::DagStarted{kRunId}, {"status running"}, DagRunStatus::Running, false},
      {"Completed", DagEvent::DagCompleted{}, {"status completed"}, DagRunStatus::Completed, true},
      {"FailedAfterwardsStillWins", DagEvent::DagFailed{boom, {}}, {"status failed"}, DagRunStatus::Failed, true},
      {"StartedAgainClearsTheCompletion", DagEvent::DagStarted{kRunId}, {"status running"}, DagRunStatus::Running,
       false},
      {"Cancelled", DagEvent::DagCancelled{{}, "user_cancelled"}, {"status cancelled"}, DagRunStatus::Cancelled, true},
  };
  // Counts the notes already seen, so each step compares only the calls it added itself.
  std::size_t noted = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Taken before the event, so a row that was written must show updated_at at or after it.
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(run_void_task(journal.record_run_event(step.event)));
    const Lines notes = noting->notes();
    EXPECT_EQ(Lines(notes.begin() + static_cast<std::ptrdiff_t>(noted), notes.end()), step.notes);
    noted = notes.size();
    const auto row = run_row();
    EXPECT_EQ(row.status, step.status);
    EXPECT_EQ(row.completed_at.has_value(), step.completed_at);
    // Nothing here marks the run as resumed, so every status write leaves was_resumed false.
    EXPECT_FALSE(row.was_resumed);
    if (!step.notes.empty()) {
      EXPECT_GE(row.updated_at, before);
    }
  }
  // Run events never append node rows.
  EXPECT_TRUE(rows().empty());
}

// The outcome of one whole run `run_id` of `setup` with a journal over `storage` (none when
// null).
agent_dag::test_support::RunOutcome run_journalled(RunSetup setup, const std::string& run_id,
                                                   std::shared_ptr<agent_storage::Storage> storage,
                                                   std::uint64_t limit) {
  // Both journalled and plain runs use the same setup and differ only in own_journal, which stays
  // unset when storage is null.
  setup.run_id = run_id;
  if (storage) setup.own_journal = journal_for_run(std::move(storage), run_id, true, limit);
  return agent_dag::test_support::run_workflow(std::move(setup));
}

TEST_P(StorageJournalRowsTest, WholeRunsMoveTheRunRowAndAppendARowPerTransition) {
  using agent_dag::test_support::graph_with;
  using agent_dag::test_support::node;
  struct Case {
    std::string_view name;
    std::function<RunSetup()> setup;
    std::uint64_t limit;
    DagRunStatus status;
    Lines rows;
  };
  // In "CompletesAfterARetry", the retryable failure adds no row: one dispatch at attempt 1 and
  // the completion at attempt 2 are all that is written. A cancelled run writes only its dispatch.
  // A 21-byte output over limit 10 writes snapshot_too_large instead of completed, yet the run
  // still completes.
  const std::vector<Case> cases = {
      {"Completes",
       [] {
         RunSetup setup;
         setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}})}, {{"a", "b"}});
         setup.workers["a"] = agent_dag::test_support::returns_json(R"({"v":1})");
         setup.workers["b"] = agent_dag::test_support::echoes();
         return setup;
       },
       1000,
       DagRunStatus::Completed,
       {"dispatched a 1 in={}", R"(completed a 1 out={"v":1})", R"(dispatched b 1 in={"x":1})",
        R"(completed b 1 out={"x":1})"}},
      {"CompletesAfterARetry",
       [] {
         auto a = node("a");
         a.retry = agent_proto::RetryPolicy{3, 1, 1.0, std::nullopt};
         RunSetup setup;
         setup.graph = graph_with({a}, {});
         setup.workers["a"] = {WorkerStep{WorkerStep::Error{agent_dag::test_support::retryable_error("again")}},
                               WorkerStep{WorkerStep::Output{Json(9)}}};
         return setup;
       },
       1000,
       DagRunStatus::Completed,
       {"dispatched a 1 in={}", "completed a 2 out=9"}},
      {"Fails",
       [] {
         RunSetup setup;
         setup.graph = graph_with({node("a")}, {});
         setup.workers["a"] =
             agent_dag::test_support::fails(FrameworkError(FrameworkErrorCode::WorkerExecutionError, "boom"));
         return setup;
       },
       1000,
       DagRunStatus::Failed,
       {"dispatched a 1 in={}",
        R"(failed a 1 err={"code":"WORKER_EXECUTION_ERROR","message":"boom","retryable":false})"}},
      {"IsCancelled",
       [] {
         RunSetup setup;
         setup.graph = graph_with({node("a")}, {});
         WorkerStep hang{WorkerStep::Hang{}};
         hang.cancel_run = true;
         setup.workers["a"] = {hang};
         return setup;
       },
       1000,
       DagRunStatus::Cancelled,
       {"dispatched a 1 in={}"}},
      {"OutputOverTheLimitGivesItsOwnRow",
       [] {
         RunSetup setup;
         setup.graph = graph_with({node("a")}, {});
         setup.workers["a"] = agent_dag::test_support::returns_json(R"({"text":"0123456789"})");
         return setup;
       },
       10,
       DagRunStatus::Completed,
       {"dispatched a 1 in={}", "snapshot_too_large a 1 err=output snapshot exceeded max_snapshot_bytes (21 bytes)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Using the case name as the run id gives each case its own run row and its own rows in the
    // shared database.
    const std::string run_id(c.name);
    create_run(run_id);
    EXPECT_EQ(run_row(run_id).status, DagRunStatus::Accepted);
    auto noting = std::make_shared<NotingStorage>(storage_, false);
    const auto out = run_journalled(c.setup(), run_id, noting, c.limit);
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
    const auto written = rows(run_id);
    EXPECT_EQ(row_texts(written), c.rows);
    // Every storage write of a whole run is "status running" first, then one append per stored row
    // in the same order, then the terminal status.
    Lines expected_notes = {"status running"};
    for (const auto& row : written) {
      expected_notes.push_back("append " + row.node_name + " " + std::string(row.kind.text()));
    }
    expected_notes.push_back("status " + std::string(c.status.text()));
    EXPECT_EQ(noting->notes(), expected_notes);
    const auto row = run_row(run_id);
    EXPECT_EQ(row.status, c.status);
    // Every terminal status, cancelled included, sets completed_at.
    EXPECT_TRUE(row.completed_at.has_value());
  }
}

TEST_P(StorageJournalRowsTest, AStoreRefusingEveryWriteLeavesTheResultAsWithoutAJournal) {
  using agent_dag::test_support::graph_with;
  using agent_dag::test_support::node;
  // c fails with a retryable error on both of its two attempts, so the run fails while a and b
  // complete.
  const auto setup = [] {
    auto c = node("c", {{"x", "a.v"}});
    c.retry = agent_proto::RetryPolicy{2, 1, 1.0, std::nullopt};
    RunSetup setup;
    setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}}), c}, {{"a", "b"}, {"a", "c"}});
    setup.workers["a"] = agent_dag::test_support::returns_json(R"({"v":1})");
    setup.workers["b"] = agent_dag::test_support::echoes();
    setup.workers["c"] = agent_dag::test_support::fails(agent_dag::test_support::retryable_error("down"));
    return setup;
  };
  // The plain run has no journal and writes nothing, so the refusing run still finds its row at
  // "accepted".
  const auto plain = run_journalled(setup(), kRunId, nullptr, 1000);
  auto refusing = std::make_shared<NotingStorage>(storage_, true);
  const auto journalled = run_journalled(setup(), kRunId, refusing, 1000);
  ASSERT_TRUE(plain.finished && journalled.finished);
  ASSERT_TRUE(plain.result.has_value() && journalled.result.has_value());
  EXPECT_EQ(journalled.result->status, agent_proto::DagStatus::failed);
  EXPECT_EQ(agent_dag::test_support::result_text(*journalled.result),
            agent_dag::test_support::result_text(*plain.result));
  // Refused writes change neither the result nor the event stream the executor emits.
  EXPECT_EQ(agent_dag::test_support::event_texts(journalled.events), agent_dag::test_support::event_texts(plain.events));

  // Six node rows (a, b, c each dispatched and settled) and the two status updates were tried.
  const Lines notes = refusing->notes();
  // Two status updates plus six appends make eight writes.
  ASSERT_EQ(notes.size(), 8U);
  EXPECT_EQ(notes.front(), "status running");
  EXPECT_EQ(notes.back(), "status failed");
  const std::string error = "error=QueryFailed: refused by the test";
  Lines warnings;
  Lines debug;
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.target, "agent_runtime::durability") << line.text;
    if (line.level == agent_log::Level::warn) warnings.push_back(line.text);
    if (line.level == agent_log::Level::debug) debug.push_back(line.text);
  }
  // Each refused append warns once. The terminal status failure also warns, but the failure to set
  // "running" is logged only at debug level.
  Lines expected_warnings(6, "dag node-event append failed; resume may miss this transition run_id=run-1 " + error);
  expected_warnings.push_back("dag run status update to terminal failed run_id=run-1 status=failed " + error);
  EXPECT_EQ(warnings, expected_warnings);
  EXPECT_EQ(debug, (Lines{"dag run status update to running failed run_id=run-1 " + error}));
  // Because the refusal happens before the store, no node row exists and the run row keeps the
  // status it was created with.
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(run_row().status, DagRunStatus::Accepted);
}

INSTANTIATE_TEST_SUITE_P(Databases, StorageJournalRowsTest,
                         testing::Values(test_support::sqlite_database(), test_support::postgres_database()),
                         test_support::kind_name);

}  // namespace
}  // namespace agent_runtime::durability
