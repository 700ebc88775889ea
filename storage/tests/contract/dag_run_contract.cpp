// Contract: the durable journal of workflow runs. Runs are born accepted, move freely between
// statuses (a terminal one stamps `completed_at`, any other clears it), list oldest first, and
// leave only through pruning, together with their node events.

#include <chrono>
#include <string>
#include <vector>

#include "contract/expectations.hpp"
#include "contract/suites.hpp"
#include "sql/dag_runs.hpp"

namespace agent_storage::contract {
namespace {

using dag_runs::AppendDagNodeEventRequest;
using dag_runs::CreateDagRunRequest;
using dag_runs::DagNodeEventRecord;
using dag_runs::DagRunRecord;
using dag_runs::DagRunStatus;
using dag_runs::NodeEventKind;

// Builds a create request for `run_id` under `tenant` with a fixed submission blob and no creating
// key. The duplicate-id test compares the stored blob against this same text to show which row
// survived.
CreateDagRunRequest run_request(std::string run_id, std::string tenant = "tenant") {
  return CreateDagRunRequest{std::move(run_id), std::move(tenant), R"({"target":"w"})", std::nullopt};
}

// Fills only the event's identity, the node name "node", its kind and its attempt, and leaves
// every blob at its default. Each test then sets exactly the blob it checks, and an unset blob can
// be seen to read back as absent.
AppendDagNodeEventRequest event_request(std::string event_id, std::string run_id, NodeEventKind kind,
                                        std::uint32_t attempt = 1) {
  AppendDagNodeEventRequest request;
  request.event_id = std::move(event_id);
  request.run_id = std::move(run_id);
  request.node_name = "node";
  request.kind = kind;
  request.attempt = attempt;
  return request;
}

// Keeps the listing's order, so a single vector equality checks both which runs were listed and
// the order they came in.
std::vector<std::string> run_ids(const std::vector<DagRunRecord>& runs) {
  std::vector<std::string> ids;
  for (const auto& run : runs) {
    ids.push_back(run.run_id);
  }
  return ids;
}

}  // namespace

// A created run comes back with every field filled in, and a later read returns an equal record.
TEST_P(DagRunContractTest, CreatedRunIsAcceptedAndReadsBackAsReturned) {
  auto request = run_request("r1");
  request.created_by_api_key_id = "key-1";
  // The creation stamp comes from the store's clock, so the test can only require that it is not
  // earlier than this instant taken just before the call.
  const Timestamp before = agent_proto::time::now();
  auto created = await(store().create_dag_run(request));
  ASSERT_TRUE(created.has_value()) << created.error().diagnostic();
  EXPECT_EQ(created->run_id, "r1");
  EXPECT_EQ(created->tenant_id, "tenant");
  EXPECT_EQ(created->status, DagRunStatus::Accepted);
  EXPECT_EQ(created->submission_blob, request.submission_blob);
  EXPECT_FALSE(created->was_resumed);
  EXPECT_GE(created->created_at, before);
  // A fresh run has never been updated, so its update stamp equals its creation stamp exactly.
  EXPECT_EQ(created->updated_at, created->created_at);
  EXPECT_FALSE(created->completed_at.has_value());
  EXPECT_FALSE(created->last_resumed_at.has_value());
  EXPECT_EQ(created->created_by_api_key_id, "key-1");
  auto read = await(store().get_dag_run("r1"));
  ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
  ASSERT_TRUE(read->has_value());
  // The whole record is compared, so any field the store returns but stores differently, such as a
  // timestamp losing precision, fails here.
  EXPECT_EQ(**read, *created);
}

// The second request differs in both tenant and blob, so reading the row back shows whether the
// first row was kept unchanged.
TEST_P(DagRunContractTest, DuplicateRunIdIsAConflictAndKeepsTheFirstRow) {
  ASSERT_TRUE(await(store().create_dag_run(run_request("r1"))).has_value());
  auto second = run_request("r1", "other");
  second.submission_blob = "{}";
  expect_error(await(store().create_dag_run(second)), StorageErrorCode::Conflict, "dag run already exists",
               {{"run_id", "r1"}});
  auto read = await(store().get_dag_run("r1"));
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->tenant_id, "tenant");
  EXPECT_EQ((*read)->submission_blob, R"({"target":"w"})");
}

// A missing run is a successful read holding an empty optional, not an error. Listing its events
// is likewise an empty success.
TEST_P(DagRunContractTest, UnknownRunReadsAsAbsentAndWithoutEvents) {
  auto run = await(store().get_dag_run("missing"));
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->has_value());
  auto events = await(store().list_dag_node_events("missing"));
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
}

// Five runs, r1 to r5, are spread over tenants "a" and "b". Only r2, r4 and r5 are updated
// afterwards.
TEST_P(DagRunContractTest, ListingFiltersByTenantAndStatusOldestFirstWithinTheLimit) {
  // r1..r5 are created in this order; r2 and r4 then run, r5 completes.
  for (const auto& [id, tenant] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "a"}, {"r2", "b"}, {"r3", "a"}, {"r4", "a"}, {"r5", "b"}}) {
    ASSERT_TRUE(await(store().create_dag_run(run_request(id, tenant))).has_value());
  }
  // All three updates happen after every create, yet each case below still expects creation order.
  // Updating a run therefore does not move it in the listing.
  const Timestamp at = instant("2025-03-04T05:06:07+00:00");
  ASSERT_TRUE(await(store().update_dag_run_status("r2", DagRunStatus::Running, std::nullopt, at)).has_value());
  ASSERT_TRUE(await(store().update_dag_run_status("r4", DagRunStatus::Running, std::nullopt, at)).has_value());
  ASSERT_TRUE(await(store().update_dag_run_status("r5", DagRunStatus::Completed, std::nullopt, at)).has_value());
  // An empty `statuses` means no status filter, as the first case shows by listing all five runs.
  struct Case {
    std::string_view name;
    std::optional<std::string> tenant;
    std::vector<DagRunStatus> statuses;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // Worked results: tenant "a" gives r1, r3 and r4. A limit of 2 keeps the two oldest runs, r1 and
  // r2. Giving Completed twice still lists r5 only once. A limit of zero or below yields an empty
  // success rather than an error.
  const std::vector<Case> cases = {
      {"EveryRunWithoutFilters", std::nullopt, {}, 10, {"r1", "r2", "r3", "r4", "r5"}},
      {"OneTenant", "a", {}, 10, {"r1", "r3", "r4"}},
      {"UnfinishedRunsAsTheResumeSweepAsks", std::nullopt, {DagRunStatus::Accepted, DagRunStatus::Running}, 1000,
       {"r1", "r2", "r3", "r4"}},
      {"TenantAndStatus", "a", {DagRunStatus::Running}, 10, {"r4"}},
      {"StatusGivenTwice", std::nullopt, {DagRunStatus::Completed, DagRunStatus::Completed}, 10, {"r5"}},
      {"LimitKeepsTheOldest", std::nullopt, {}, 2, {"r1", "r2"}},
      {"ZeroLimitListsNothing", std::nullopt, {}, 0, {}},
      {"NegativeLimitListsNothing", std::nullopt, {}, -1, {}},
      {"TenantWithoutRuns", "c", {}, 10, {}},
  };
  // SCOPED_TRACE labels each failure with the case name, because all cases share one store state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = await(store().list_dag_runs(c.tenant, c.statuses, c.limit));
    ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
    EXPECT_EQ(run_ids(*listed), c.expected);
  }
}

// One run goes through six updates in sequence. Each step relies on the state the previous step
// left, so the order of the steps matters.
TEST_P(DagRunContractTest, StatusUpdatesStampCompletionAndResumption) {
  ASSERT_TRUE(await(store().create_dag_run(run_request("r1"))).has_value());
  // `was_resumed` is the flag passed to the update; `resumed_after` and `last_resumed_at` are the
  // values expected afterwards.
  struct Step {
    std::string_view name;
    DagRunStatus status;
    std::optional<bool> was_resumed;
    std::string_view at;
    std::optional<std::string_view> completed_at;
    bool resumed_after;
    std::optional<std::string_view> last_resumed_at;
  };
  // Trace: Failed stamps completion at its own instant. Running with the flag true clears
  // completion and stamps resumption. Cancelled without the flag keeps both resumption fields.
  // Completed with the flag false sets the flag false but still re-stamps resumption. Accepted
  // clears completion and leaves the last resumption in place. The .5 and .000001 fractions check
  // that sub-second instants survive a round trip.
  const std::vector<Step> steps = {
      {"Starts", DagRunStatus::Running, std::nullopt, "2025-03-04T05:00:00+00:00", std::nullopt, false, std::nullopt},
      {"Fails", DagRunStatus::Failed, std::nullopt, "2025-03-04T05:01:00.5+00:00", "2025-03-04T05:01:00.5+00:00",
       false, std::nullopt},
      {"ResumesWhichClearsCompletion", DagRunStatus::Running, true, "2025-03-04T05:02:00+00:00", std::nullopt, true,
       "2025-03-04T05:02:00+00:00"},
      {"CancelledWithoutTheFlagKeepsResumption", DagRunStatus::Cancelled, std::nullopt, "2025-03-04T05:03:00+00:00",
       "2025-03-04T05:03:00+00:00", true, "2025-03-04T05:02:00+00:00"},
      {"FlagFalseStillStampsResumption", DagRunStatus::Completed, false, "2025-03-04T05:04:00.000001+00:00",
       "2025-03-04T05:04:00.000001+00:00", false, "2025-03-04T05:04:00.000001+00:00"},
      {"BackToAccepted", DagRunStatus::Accepted, std::nullopt, "2025-03-04T05:05:00+00:00", std::nullopt, false,
       "2025-03-04T05:04:00.000001+00:00"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The update's result is only checked for success. The state is always judged from a fresh
    // read.
    auto updated = await(store().update_dag_run_status("r1", step.status, step.was_resumed, instant(step.at)));
    ASSERT_TRUE(updated.has_value()) << updated.error().diagnostic();
    auto read = await(store().get_dag_run("r1"));
    ASSERT_TRUE(read.has_value() && read->has_value());
    const DagRunRecord& run = **read;
    EXPECT_EQ(run.status, step.status);
    EXPECT_EQ(run.updated_at, instant(step.at));
    EXPECT_EQ(run.completed_at,
              step.completed_at ? std::optional<Timestamp>(instant(*step.completed_at)) : std::nullopt);
    EXPECT_EQ(run.was_resumed, step.resumed_after);
    EXPECT_EQ(run.last_resumed_at,
              step.last_resumed_at ? std::optional<Timestamp>(instant(*step.last_resumed_at)) : std::nullopt);
  }
}

// Updating a run that does not exist is a quiet success, not NotFound, and the read afterwards
// shows no row was inserted.
TEST_P(DagRunContractTest, UpdatingAnUnknownRunSucceedsAndCreatesNothing) {
  auto updated =
      await(store().update_dag_run_status("missing", DagRunStatus::Completed, true, agent_proto::time::now()));
  ASSERT_TRUE(updated.has_value()) << updated.error().diagnostic();
  auto read = await(store().get_dag_run("missing"));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

// Three events with different kinds, attempts and blobs come back in append order, and each listed
// event equals the record its append returned.
TEST_P(DagRunContractTest, NodeEventsReadBackInAppendOrderWithEveryField) {
  ASSERT_TRUE(await(store().create_dag_run(run_request("r1"))).has_value());
  auto first = event_request("e1", "r1", NodeEventKind::Dispatched);
  first.input_blob = R"({"x":1})";
  // 4294967295 is the largest 32-bit unsigned value, which checks that the attempt survives
  // storage without truncation or a sign change.
  auto second = event_request("e2", "r1", NodeEventKind::Completed, 4294967295U);
  // A blob that is not JSON is accepted and kept as given.
  second.output_blob = "not json at all";
  auto third = event_request("e3", "r1", NodeEventKind::SnapshotTooLarge, 2);
  third.error_blob = R"({"code":"E"})";
  std::vector<DagNodeEventRecord> appended;
  for (const auto& request : {first, second, third}) {
    auto event = await(store().append_dag_node_event(request));
    ASSERT_TRUE(event.has_value()) << event.error().diagnostic();
    EXPECT_EQ(event->event_id, request.event_id);
    EXPECT_EQ(event->attempt, request.attempt);
    appended.push_back(*event);
  }
  auto listed = await(store().list_dag_node_events("r1"));
  ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
  // The full records are compared, including fields the store assigns itself, such as creation
  // stamps.
  EXPECT_EQ(*listed, appended);
  EXPECT_EQ((*listed)[1].attempt, 4294967295U);
  // A blob that was never set reads back as absent, not as an empty string.
  EXPECT_FALSE((*listed)[0].output_blob.has_value());
}

// Rows of one node written in quick succession share their second, and a later row must still
// win when the seed of a resumed run is built: the listing is append order, also when the
// clock stands behind the last stamp handed out (it went back), where each row is stamped one
// nanosecond after the one before.
TEST_P(DagRunContractTest, NodeEventsOfOneSecondReadBackInAppendOrderAlsoWhenTheClockWentBack) {
  ASSERT_TRUE(await(store().create_dag_run(run_request("r1"))).has_value());
  const std::vector<NodeEventKind> kinds = {NodeEventKind::Dispatched, NodeEventKind::Failed,
                                            NodeEventKind::Dispatched, NodeEventKind::Completed,
                                            NodeEventKind::Cancelled,  NodeEventKind::SnapshotTooLarge};
  struct Case {
    std::string_view name;
    bool clock_went_back;
  };
  // Both passes append to the same run, and the case name prefixes each id to keep the ids
  // distinct. The final listing must show the 18 ClockAhead rows followed by the 18 ClockWentBack
  // rows.
  const std::vector<Case> cases = {{"ClockAhead", false}, {"ClockWentBack", true}};
  std::vector<std::string> appended_ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten seconds ahead of the clock: every append below happens while the clock is behind.
    const Timestamp base =
        c.clock_went_back ? sql::node_event_stamps().next(agent_proto::time::now() + std::chrono::seconds(10))
                          : Timestamp{};
    // Three rounds of the six kinds make 18 appends per pass, with attempts 1 to 18.
    for (std::size_t i = 0; i < 3 * kinds.size(); ++i) {
      const std::string id = std::string(c.name) + "-" + std::to_string(i);
      auto event = await(store().append_dag_node_event(
          event_request(id, "r1", kinds[i % kinds.size()], static_cast<std::uint32_t>(i + 1))));
      ASSERT_TRUE(event.has_value()) << event.error().diagnostic();
      // With the clock behind, each append is stamped one nanosecond after the previous one. For
      // example, i = 0 gives base + 1 ns and i = 17 gives base + 18 ns.
      if (c.clock_went_back) {
        EXPECT_EQ(event->created_at, base + std::chrono::nanoseconds(i + 1));
      }
      appended_ids.push_back(id);
    }
  }
  auto listed = await(store().list_dag_node_events("r1"));
  ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
  std::vector<std::string> listed_ids;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    listed_ids.push_back((*listed)[i].event_id);
    if (i > 0) {
      // Stamps must strictly increase across the whole listing, including where the two passes
      // meet. Equal stamps would leave the order of those rows undefined.
      EXPECT_LT((*listed)[i - 1].created_at, (*listed)[i].created_at);
    }
  }
  EXPECT_EQ(listed_ids, appended_ids);
}

// A run whose rows an earlier process stamped while its clock ran ten minutes ahead of ours: once
// the rows have been read back for the resume, the rows the resumed run appends list after
// them, so the last row of each node is still the newest.
TEST_P(DagRunContractTest, RowsAppendedAfterReadingRowsStampedAheadOfTheClockListAfterThem) {
  ASSERT_TRUE(await(store().create_dag_run(run_request("r1"))).has_value());
  // Ten minutes ahead of this process's clock, so the planted rows stand far in the future
  // compared with any stamp the clock alone would give.
  const Timestamp ahead = agent_proto::time::now() + std::chrono::minutes(10);
  const std::vector<std::string> planted = {"earlier-1", "earlier-2"};
  for (std::size_t i = 0; i < planted.size(); ++i) {
    // The rows are written directly because the store's own append stamps rows itself. They are
    // stamped `ahead` + 0 ms and `ahead` + 1 ms.
    direct().execute(
        "INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, created_at) "
        "VALUES ($1, 'r1', 'node', $2, 1, $3)",
        {planted[i], std::string(NodeEventKind(NodeEventKind::Dispatched).text()),
         sql::format_ts(ahead + std::chrono::milliseconds(i))});
  }
  // This read of the planted rows happens before the append below, matching the order described
  // for a resume.
  auto seed = await(store().list_dag_node_events("r1"));
  ASSERT_TRUE(seed.has_value()) << seed.error().diagnostic();
  ASSERT_EQ(seed->size(), 2U);

  auto resumed = await(store().append_dag_node_event(event_request("resumed", "r1", NodeEventKind::Completed)));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().diagnostic();
  // The new row must be stamped after the later planted stamp (`ahead` + 1 ms), even though the
  // clock is about ten minutes behind it.
  EXPECT_GT(resumed->created_at, ahead + std::chrono::milliseconds(1));
  auto listed = await(store().list_dag_node_events("r1"));
  ASSERT_TRUE(listed.has_value()) << listed.error().diagnostic();
  std::vector<std::string> ids;
  for (const auto& event : *listed) {
    ids.push_back(event.event_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"earlier-1", "earlier-2", "resumed"}));
}

// Both a missing run and an event id already in use fail as constraint failures. This differs from
// runs, where a duplicate id is a Conflict.
TEST_P(DagRunContractTest, EventOfAnUnknownRunOrWithATakenIdIsAStatementFailure) {
  ASSERT_TRUE(await(store().create_dag_run(run_request("r1"))).has_value());
  ASSERT_TRUE(await(store().append_dag_node_event(event_request("e1", "r1", NodeEventKind::Dispatched))).has_value());
  struct Case {
    std::string_view name;
    AppendDagNodeEventRequest request;
  };
  const std::vector<Case> cases = {
      {"UnknownRun", event_request("e2", "missing", NodeEventKind::Dispatched)},
      {"TakenEventId", event_request("e1", "r1", NodeEventKind::Completed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_constraint_failure(await(store().append_dag_node_event(c.request)));
  }
  auto listed = await(store().list_dag_node_events("r1"));
  ASSERT_TRUE(listed.has_value());
  // Only e1 remains. Its kind is still Dispatched, which shows the attempt to reuse its id did not
  // overwrite it with Completed.
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0].kind, NodeEventKind::Dispatched);
}

// Only terminal runs whose completion is strictly before the cutoff are removed. The count
// returned is the number of runs removed, and their events go with them.
TEST_P(DagRunContractTest, PruningRemovesRunsCompletedBeforeTheCutoffWithTheirEvents) {
  const Timestamp cutoff = instant("2025-03-04T12:00:00+00:00");
  struct Run {
    std::string id;
    std::optional<DagRunStatus> status;
    Timestamp at;
  };
  // Worked cases: old-completed, one nanosecond before the cutoff, goes. at-cutoff, exactly at the
  // cutoff, stays. after-cutoff, 1 ms later, stays. old-running has an old update but no
  // completion stamp, so it stays. accepted was never updated and stays. That leaves 2 runs
  // removed.
  const std::vector<Run> runs = {
      {"old-completed", DagRunStatus::Completed, instant("2025-03-04T11:59:59.999999999+00:00")},
      {"old-failed", DagRunStatus::Failed, instant("2025-03-01T00:00:00+00:00")},
      {"at-cutoff", DagRunStatus::Cancelled, cutoff},
      {"after-cutoff", DagRunStatus::Completed, instant("2025-03-04T12:00:00.001+00:00")},
      {"old-running", DagRunStatus::Running, instant("2025-03-01T00:00:00+00:00")},
      {"accepted", std::nullopt, {}},
  };
  for (const auto& run : runs) {
    ASSERT_TRUE(await(store().create_dag_run(run_request(run.id))).has_value());
    // Every run gets one event, so the check below can tell whether a run's events vanished with
    // it.
    const auto event = event_request(run.id + "-e", run.id, NodeEventKind::Dispatched);
    ASSERT_TRUE(await(store().append_dag_node_event(event)).has_value());
    if (run.status) {
      ASSERT_TRUE(await(store().update_dag_run_status(run.id, *run.status, std::nullopt, run.at)).has_value());
    }
  }
  auto pruned = await(store().prune_dag_runs_before(cutoff));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().diagnostic();
  EXPECT_EQ(*pruned, 2U);
  // Each removed run must read as absent and list no events, while each kept run still has its run
  // and its one event.
  for (const auto& run : runs) {
    SCOPED_TRACE(run.id);
    const bool gone = run.id == "old-completed" || run.id == "old-failed";
    auto read = await(store().get_dag_run(run.id));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->has_value(), !gone);
    auto events = await(store().list_dag_node_events(run.id));
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events->size(), gone ? 0U : 1U);
  }
  // A second prune with the same cutoff finds nothing left to remove and reports 0.
  auto again = await(store().prune_dag_runs_before(cutoff));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0U);
}

}  // namespace agent_storage::contract
