// Contract: pruning many rows. The audit log, the event-bus events and the finished runs are
// pruned a bounded batch at a time, the oldest first, each batch committed on its own: a prune
// over more rows than a batch holds removes every row before the cut-off and counts them all,
// as one statement would, and a batch that fails leaves the batches before it done and its own
// rows whole. A batch of runs holds as many runs as their events leave room for, at least one.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/expectations.hpp"
#include "contract/suites.hpp"
#include "sql/prune_batch.hpp"

namespace agent_storage::contract {
namespace {

constexpr std::string_view kCutoff = "2025-01-02T00:00:00+00:00";

// The rows `old` rows before the cut-off are made from: a series of i = 1 ... old.
std::string series(std::int64_t old) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(old) + ") ";
}

// The key of old row i ("old-1000001", ...) and its time, one microsecond after the one before
// and all before the cut-off, so that the oldest rows are the first keys.
constexpr std::string_view kOldKey = "'old-' || (1000000 + i)";
constexpr std::string_view kOldTime = "'2025-01-01T00:00:00.' || (100000 + i) || '+00:00'";

std::string newest_old_key(std::int64_t old) { return "old-" + std::to_string(1000000 + old); }

// Gives every run `events` node events.
void add_events(DirectDatabase& db, std::int64_t events) {
  db.execute("WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < " + std::to_string(events) +
             ") INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, created_at) "
             "SELECT r.run_id || '-' || j, r.run_id, 'node', 'completed', j, r.created_at FROM dag_runs r, k");
}

// One pruned family: how its rows are planted, what its prune is and how what is left is
// counted.
struct PruneCase {
  std::string_view name;
  // The rows (or runs, with their two events each) one batch removes.
  std::int64_t batch;
  // Plants `old` rows before the cut-off (keys and times as above) and the rows that stay.
  std::function<void(DirectDatabase&, const std::string& org_id, std::int64_t old)> plant;
  // The table and key column of the rows a refusal stops.
  std::string_view table;
  std::string_view key;
  std::function<StorageResult<std::uint64_t>(Storage&)> prune;
  // Counts ("n") the old rows left, and the rows that stay.
  std::string count_old;
  std::string count_kept;
  std::int64_t kept;
  // Counts ("n") what is not whole (a run without both its rows); empty when nothing can be.
  std::string count_broken;
};

std::vector<PruneCase> prune_cases() {
  const Timestamp cutoff = instant(kCutoff);
  const std::string cutoff_text(kCutoff);
  return {
      {"AuditLog", sql::kPruneRowsPerBatch,
       [](DirectDatabase& db, const std::string& org_id, std::int64_t old) {
         db.execute(series(old) +
                        "INSERT INTO audit_log (id, org_id, rpc_method, response_status, latency_ms, created_at) "
                        "SELECT " +
                        std::string(kOldKey) + ", $1, 'm', 'ok', 1, " + std::string(kOldTime) + " FROM n",
                    {org_id});
         db.execute("INSERT INTO audit_log (id, org_id, rpc_method, response_status, latency_ms, created_at) VALUES "
                    "('kept-at-cutoff', $1, 'm', 'ok', 1, '2025-01-02T00:00:00+00:00'), "
                    "('kept-later', $1, 'm', 'ok', 1, '2025-01-03T00:00:00+00:00')",
                    {org_id});
       },
       "audit_log", "id", [cutoff](Storage& store) { return store.prune_audit_log_before(cutoff); },
       "SELECT COUNT(*) AS n FROM audit_log WHERE created_at < '" + cutoff_text + "'",
       "SELECT COUNT(*) AS n FROM audit_log WHERE id LIKE 'kept-%'", 2, ""},
      {"EventBusEvents", sql::kPruneRowsPerBatch,
       [](DirectDatabase& db, const std::string&, std::int64_t old) {
         db.execute(series(old) + "INSERT INTO event_bus_events (id, name, payload, emitted_at) SELECT " +
                    std::string(kOldKey) + ", 'e', '{}', " + std::string(kOldTime) + " FROM n");
         db.execute("INSERT INTO event_bus_events (id, name, payload, emitted_at) VALUES "
                    "('kept-at-cutoff', 'e', '{}', '2025-01-02T00:00:00+00:00'), "
                    "('kept-later', 'e', '{}', '2025-01-03T00:00:00+00:00')");
       },
       "event_bus_events", "id", [cutoff](Storage& store) { return store.prune_event_bus_events_before(cutoff); },
       "SELECT COUNT(*) AS n FROM event_bus_events WHERE emitted_at < '" + cutoff_text + "'",
       "SELECT COUNT(*) AS n FROM event_bus_events WHERE id LIKE 'kept-%'", 2, ""},
      {"DagRuns", sql::kPruneRunsPerBatch,
       [](DirectDatabase& db, const std::string&, std::int64_t old) {
         db.execute(series(old) +
                    "INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, created_at, updated_at, "
                    "completed_at) SELECT " +
                    std::string(kOldKey) + ", 't', 'completed', '{}', " + std::string(kOldTime) + ", " +
                    std::string(kOldTime) + ", " + std::string(kOldTime) + " FROM n");
         db.execute(
             "INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, created_at, updated_at, "
             "completed_at) VALUES "
             "('kept-running', 't', 'running', '{}', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', NULL), "
             "('kept-at-cutoff', 't', 'completed', '{}', '2025-01-01T00:00:00+00:00', '2025-01-02T00:00:00+00:00', "
             "'2025-01-02T00:00:00+00:00')");
         add_events(db, 2);
       },
       "dag_runs", "run_id", [cutoff](Storage& store) { return store.prune_dag_runs_before(cutoff); },
       "SELECT COUNT(*) AS n FROM dag_runs WHERE completed_at < '" + cutoff_text + "'",
       "SELECT COUNT(*) AS n FROM dag_runs WHERE run_id LIKE 'kept-%'", 2,
       "SELECT COUNT(*) AS n FROM dag_runs r WHERE (SELECT COUNT(*) FROM dag_node_events e WHERE e.run_id = r.run_id) "
       "<> 2"},
  };
}

}  // namespace

TEST_P(PruneContractTest, APruneOverMoreRowsThanABatchRemovesAndCountsThemAll) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const auto& c : prune_cases()) {
    SCOPED_TRACE(c.name);
    const std::int64_t old = 2 * c.batch + 3;
    c.plant(direct(), *org, old);
    auto pruned = await(c.prune(store()));
    ASSERT_TRUE(pruned.has_value()) << pruned.error().diagnostic();
    EXPECT_EQ(*pruned, static_cast<std::uint64_t>(old));
    EXPECT_EQ(direct().count(c.count_old), 0);
    EXPECT_EQ(direct().count(c.count_kept), c.kept);
    if (!c.count_broken.empty()) {
      EXPECT_EQ(direct().count(c.count_broken), 0);
    }
    auto again = await(c.prune(store()));
    ASSERT_TRUE(again.has_value()) << again.error().diagnostic();
    EXPECT_EQ(*again, 0U);
  }
}

// The newest old row falls in the last batch, which the database refuses: the two full batches
// before it stay removed, and the last batch's rows stay whole.
TEST_P(PruneContractTest, EachBatchCommitsOnItsOwn) {
  auto org = await(store().default_org_id());
  ASSERT_TRUE(org.has_value());
  for (const auto& c : prune_cases()) {
    SCOPED_TRACE(c.name);
    const std::int64_t old = 2 * c.batch + 3;
    c.plant(direct(), *org, old);
    direct().refuse("BEFORE DELETE ON " + std::string(c.table),
                    "WHEN (OLD." + std::string(c.key) + " = '" + newest_old_key(old) + "')");
    auto pruned = await(c.prune(store()));
    expect_driver_failure(pruned, direct().driver(), std::string(direct().driver()) + ": refused");
    EXPECT_EQ(direct().count(c.count_old), 3);
    EXPECT_EQ(direct().count(c.count_kept), c.kept);
    if (!c.count_broken.empty()) {
      EXPECT_EQ(direct().count(c.count_broken), 0);
    }
  }
}

// Runs of 400 events each: two fill a batch (801 of its 1000 rows), so five runs take three
// batches, and the refused newest run is alone in the last.
TEST_P(PruneContractTest, RunsWithManyEventsShareABatchOnlyAsFarAsItsRowsAllow) {
  constexpr std::int64_t kEvents = 400;
  constexpr std::int64_t kRuns = 5;
  static_assert(2 * (kEvents + 1) <= sql::kPruneRowsPerBatch && 3 * (kEvents + 1) > sql::kPruneRowsPerBatch);
  direct().execute(series(kRuns) +
                   "INSERT INTO dag_runs (run_id, tenant_id, status, submission_blob, created_at, updated_at, "
                   "completed_at) SELECT " +
                   std::string(kOldKey) + ", 't', 'completed', '{}', " + std::string(kOldTime) + ", " +
                   std::string(kOldTime) + ", " + std::string(kOldTime) + " FROM n");
  add_events(direct(), kEvents);
  direct().refuse("BEFORE DELETE ON dag_runs", "WHEN (OLD.run_id = '" + newest_old_key(kRuns) + "')");
  auto pruned = await(store().prune_dag_runs_before(instant(kCutoff)));
  expect_driver_failure(pruned, direct().driver(), std::string(direct().driver()) + ": refused");
  EXPECT_EQ(direct().text_of("SELECT MIN(run_id) AS t FROM dag_runs"), newest_old_key(kRuns));
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM dag_runs"), 1);
  EXPECT_EQ(direct().count("SELECT COUNT(*) AS n FROM dag_node_events"), kEvents);
}

}  // namespace agent_storage::contract
