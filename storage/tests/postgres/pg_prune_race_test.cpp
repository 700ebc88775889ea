// Pruning finished runs while the journal is still being appended to, on PostgreSQL, where
// writers and the pruner really run at once: a run is either removed with every row it has or
// left exactly as it was, never a run without its rows or rows without their run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_async/blocking_pool.hpp"
#include "postgres/pg_schema_fixture.hpp"

namespace agent_storage::postgres {
namespace {

using dag_runs::AppendDagNodeEventRequest;
using dag_runs::DagRunStatus;
using dag_runs::NodeEventKind;

const Timestamp kCompleted = Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1).time_since_epoch());
const Timestamp kCutoff = kCompleted + std::chrono::hours(24);

AppendDagNodeEventRequest event_request(std::string event_id, std::string run_id) {
  AppendDagNodeEventRequest request;
  request.event_id = std::move(event_id);
  request.run_id = std::move(run_id);
  request.node_name = "node";
  request.kind = NodeEventKind::Completed;
  request.attempt = 1;
  return request;
}

class PgPruneRaceTest : public PgSchemaTest {
 protected:
  // A run completed long before the cut-off, with one node event.
  void completed_run(Storage& store, const std::string& run_id) {
    ASSERT_TRUE(await(store.create_dag_run({run_id, "tenant", "{}", std::nullopt})).has_value());
    ASSERT_TRUE(await(store.append_dag_node_event(event_request(run_id + "-first", run_id))).has_value());
    ASSERT_TRUE(await(store.update_dag_run_status(run_id, DagRunStatus::Completed, std::nullopt, kCompleted))
                    .has_value());
  }

  std::int64_t runs_named(const std::string& run_id) const {
    return count("SELECT COUNT(*) AS n FROM dag_runs WHERE run_id = $1", {Value(run_id)});
  }

  std::int64_t runs_without_their_first_row() const {
    return count(
        "SELECT COUNT(*) AS n FROM dag_runs r WHERE r.completed_at IS NOT NULL AND NOT EXISTS "
        "(SELECT 1 FROM dag_node_events e WHERE e.event_id = r.run_id || '-first')");
  }

  std::int64_t events_of(const std::string& run_id) const {
    return count("SELECT COUNT(*) AS n FROM dag_node_events WHERE run_id = $1", {Value(run_id)});
  }
};

// A row appended to a finished run, not yet committed when the prune deletes the run's rows:
// the prune waits for it and, once it is committed, is refused by the row's reference to its
// run. Nothing of either run is deleted; a later prune takes both whole.
TEST_F(PgPruneRaceTest, APruneRefusedByALateRowDeletesNothing) {
  auto store = migrated_store();
  ASSERT_TRUE(store);
  completed_run(*store, "a");
  completed_run(*store, "b");

  Connection late = raw();
  ASSERT_TRUE(late.execute_script("BEGIN").has_value());
  ASSERT_TRUE(late.execute("INSERT INTO dag_node_events (event_id, run_id, node_name, kind, attempt, created_at) "
                           "VALUES ('a-late', 'a', 'node', 'completed', 2, '2025-01-01T00:00:01Z')",
                           {})
                  .has_value());

  std::optional<std::expected<std::uint64_t, StorageError>> pruned;
  std::thread pruner([&] { pruned = await(store->prune_dag_runs_before(kCutoff)); });
  // The prune has deleted the events it sees and now waits on the late row's lock of run "a".
  const auto waiting = [&] {
    return count("SELECT COUNT(*) AS n FROM pg_stat_activity WHERE datname = current_database() AND "
                 "wait_event_type = 'Lock' AND query LIKE 'DELETE FROM dag_runs%'") > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!waiting() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting()) << "the prune never waited for the late row";
  ASSERT_TRUE(late.execute_script("COMMIT").has_value());
  pruner.join();

  ASSERT_TRUE(pruned.has_value());
  ASSERT_FALSE(pruned->has_value()) << "the prune removed " << **pruned << " runs under a late row";
  EXPECT_EQ(pruned->error().code, StorageErrorCode::QueryFailed);
  EXPECT_EQ(runs_named("a"), 1);
  EXPECT_EQ(runs_named("b"), 1);
  EXPECT_EQ(events_of("a"), 2);
  EXPECT_EQ(events_of("b"), 1);

  auto later = await(store->prune_dag_runs_before(kCutoff));
  ASSERT_TRUE(later.has_value()) << later.error().diagnostic();
  EXPECT_EQ(*later, 2U);
  EXPECT_EQ(runs_named("a") + runs_named("b") + events_of("a") + events_of("b"), 0);
}

// Sixteen writers each finish runs one after another and keep appending to each finished run
// while a pruner prunes in a loop: each run ends either gone with every row, or present with its
// first row and every row whose append succeeded.
TEST_F(PgPruneRaceTest, RunsArePrunedWholeOrNotAtAllUnderConcurrentAppends) {
  constexpr int kWriters = 16;
  constexpr int kRunsEach = 8;
  constexpr int kAppends = 6;
  ASSERT_TRUE(migrated_store());
  auto blocking = std::make_shared<agent_async::BlockingPool>(kWriters + 1);
  auto pool = open_pool(store_url(), pool_settings(kWriters + 1));
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto store = std::make_shared<PgStorage>(std::move(*pool), blocking);

  // appended[w][k]: the appends that succeeded to run k of writer w, after its first row.
  std::vector<std::vector<int>> appended(kWriters, std::vector<int>(kRunsEach, -1));
  std::atomic<int> writing{kWriters};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kRunsEach; ++k) {
        const std::string run_id = "run-" + std::to_string(w) + "-" + std::to_string(k);
        completed_run(*store, run_id);
        appended[w][k] = 0;
        for (int i = 0; i < kAppends; ++i) {
          auto event = await(store->append_dag_node_event(event_request(run_id + "-" + std::to_string(i), run_id)));
          if (event) {
            ++appended[w][k];
          }
        }
      }
      --writing;
    });
  }
  int prunes = 0;
  // What the prunes that succeeded counted; a prune refused by a late row in one of its later
  // batches keeps the batches before it, which it cannot count.
  std::uint64_t removed = 0;
  bool refused = false;
  std::int64_t finished_without_first_row = 0;
  while (writing.load() > 0) {
    auto pruned = await(store->prune_dag_runs_before(kCutoff));
    ++prunes;
    if (pruned) {
      removed += *pruned;
    } else {
      refused = true;
    }
    // A finished run always has its first row, whatever a prune did or failed to do.
    finished_without_first_row = std::max(finished_without_first_row, runs_without_their_first_row());
  }
  writers.clear();

  EXPECT_GT(prunes, 0);
  EXPECT_EQ(finished_without_first_row, 0) << "a prune deleted a run's rows and left the run";
  std::uint64_t gone = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kRunsEach; ++k) {
      const std::string run_id = "run-" + std::to_string(w) + "-" + std::to_string(k);
      SCOPED_TRACE(run_id);
      ASSERT_GE(appended[w][k], 0) << "the run was never finished";
      if (runs_named(run_id) == 0) {
        ++gone;
        EXPECT_EQ(events_of(run_id), 0);
      } else {
        EXPECT_EQ(events_of(run_id), 1 + appended[w][k]);
      }
    }
  }
  if (refused) {
    EXPECT_GE(gone, removed);
  } else {
    EXPECT_EQ(gone, removed);
  }
}

}  // namespace
}  // namespace agent_storage::postgres
