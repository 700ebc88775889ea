// Crash safety of the SQLite store: a writer process journals node events, charges budgets and
// appends conversation turns until it is killed with SIGKILL at a random point, twenty times
// over one database file. After each kill the file passes SQLite's integrity check, its
// migrations are whole, every write the writer saw committed is there, and every charge is
// whole: the cumulative ledger holds exactly what the worker ledgers and the workflow ledgers
// hold together.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "contract/contract_fixture.hpp"
#include "sqlite/sqlite_storage.hpp"
#include "support/killed_child.hpp"

extern char** environ;

namespace agent_storage::sqlite {
namespace {

using contract::run_task;

// What the writer announced as committed.
struct Committed {
  std::set<std::string> runs;
  std::map<std::string, std::set<std::string>> events;  // by run
  std::map<std::string, std::int64_t> turns;  // turn id to its sequence
  // The highest input-token totals a committed charge returned: of the cumulative ledger, and of
  // each worker's ledger.
  std::int64_t charged_total = 0;
  std::map<std::string, std::int64_t> charged_by_worker;
  bool ready = false;
  std::size_t lines = 0;
};

void take_line(const std::string& line, Committed& committed) {
  std::istringstream words(line);
  std::string kind;
  words >> kind;
  if (kind == "ready") {
    committed.ready = true;
  } else if (kind == "run") {
    std::string run;
    words >> run;
    committed.runs.insert(run);
  } else if (kind == "event") {
    std::string run;
    std::string event;
    words >> run >> event;
    committed.events[run].insert(event);
  } else if (kind == "charge") {
    std::string worker;
    std::int64_t total = 0;
    std::int64_t worker_total = 0;
    words >> worker >> total >> worker_total;
    committed.charged_total = std::max(committed.charged_total, total);
    auto& highest = committed.charged_by_worker[worker];
    highest = std::max(highest, worker_total);
  } else if (kind == "turn") {
    std::string turn;
    std::int64_t sequence = 0;
    words >> turn >> sequence;
    committed.turns[turn] = sequence;
  } else {
    ADD_FAILURE() << "unexpected line from the writer: " << line;
    return;
  }
  ++committed.lines;
}

// Starts the writer on `path`, kills it once it has announced `kill_after` writes (at once,
// before it has said anything, when negative), reads what it announced until its output ends,
// and reaps it.
void run_writer_and_kill(const std::filesystem::path& path, int generation, int kill_after, Committed& committed) {
  const std::size_t lines_before = committed.lines;
  const auto child = test_support::run_until_killed(
      {QUELMO_KILL_WRITER, path.string(), std::to_string(generation)}, kill_after < 0, [&](std::string_view line) {
        take_line(std::string(line), committed);
        return committed.ready && static_cast<int>(committed.lines - lines_before) > kill_after;
      });
  ASSERT_TRUE(child.started);
  EXPECT_TRUE(child.killed_by_sigkill()) << "the writer ended by itself with status " << child.wait_status;
}

std::int64_t count(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->step().value_or(false));
  return statement->int64("n").value_or(-1);
}

// The sum of the input tokens and costs of `rows`.
std::pair<std::int64_t, double> ledger_sum(const std::vector<budgets::DagBudgetRow>& rows) {
  std::pair<std::int64_t, double> sum{0, 0.0};
  for (const auto& row : rows) {
    sum.first += row.usage.tokens_in;
    sum.second += row.usage.cost_usd;
  }
  return sum;
}

// Every announced charge is in the ledgers, and no charge was kept in part: each one adds one
// token and 0.25 (exact in binary) to the cumulative ledger, its worker's and its workflow's.
void check_ledgers(SqliteStorage& store, const Committed& committed) {
  auto org = run_task(store.default_org_id());
  ASSERT_TRUE(org.has_value() && org->has_value());
  auto cumulative = run_task(store.load_cumulative_budget(**org));
  auto workers = run_task(store.list_worker_budgets(**org));
  auto dags = run_task(store.list_dag_budgets(**org));
  ASSERT_TRUE(cumulative.has_value() && cumulative->has_value());
  ASSERT_TRUE(workers.has_value() && workers->has_value());
  ASSERT_TRUE(dags.has_value() && dags->has_value());
  const budgets::BudgetUsage& total = **cumulative;
  EXPECT_GE(total.tokens_in, committed.charged_total) << "every announced charge was committed";
  EXPECT_EQ(total.cost_usd, 0.25 * static_cast<double>(total.tokens_in));
  EXPECT_EQ(ledger_sum(**workers), std::make_pair(total.tokens_in, total.cost_usd)) << "worker ledgers";
  EXPECT_EQ(ledger_sum(**dags), std::make_pair(total.tokens_in, total.cost_usd)) << "workflow ledgers";
  for (const auto& [worker, highest] : committed.charged_by_worker) {
    auto stored = run_task(store.load_worker_budget(**org, worker));
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_GE((*stored)->tokens_in, highest) << "worker " << worker;
  }
}

// Checks the file as a restarted runtime would find it. `migrated_before`: some process had
// migrated the file completely before this check.
void check_after_kill(const std::filesystem::path& path, const Committed& committed, bool migrated_before) {
  {
    OpenOptions options;
    options.filename = path.string();
    auto connection = Connection::open(options);
    ASSERT_TRUE(connection.has_value());
    auto check = connection->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value());
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->text("integrity_check").value_or("unreadable"), "ok");
    if (migrated_before) {
      // No half-applied migration is ever recorded: a version and its tracking row commit together.
      EXPECT_EQ(count(*connection, "SELECT count(*) AS n FROM _quelmo_migrations WHERE success <> 1"), 0);
      EXPECT_EQ(count(*connection, "SELECT count(*) AS n FROM _quelmo_migrations"), 13);
    }
  }
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);
  auto store = run_task(SqliteStorage::connect("sqlite:" + path.string(), blocking));
  ASSERT_TRUE(store.has_value() && store->has_value());
  SqliteStorage& reopened = ***store;
  auto migrated = run_task(reopened.migrate());
  ASSERT_TRUE(migrated.has_value() && migrated->has_value()) << "the recorded migrations match the program's";
  for (const auto& run : committed.runs) {
    auto read = run_task(reopened.get_dag_run(run));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_TRUE(read->value().has_value()) << "run " << run << " was committed";
  }
  for (const auto& [run, events] : committed.events) {
    auto listed = run_task(reopened.list_dag_node_events(run));
    ASSERT_TRUE(listed.has_value() && listed->has_value());
    std::set<std::string> stored;
    for (const auto& event : **listed) {
      stored.insert(event.event_id);
    }
    for (const auto& event : events) {
      EXPECT_TRUE(stored.contains(event)) << "event " << event << " was committed";
    }
  }
  check_ledgers(reopened, committed);
  auto turns = run_task(reopened.list_conversation_turns("tenant", "room", std::nullopt));
  ASSERT_TRUE(turns.has_value() && turns->has_value());
  std::map<std::string, std::int64_t> stored;
  for (std::size_t i = 0; i < (*turns)->size(); ++i) {
    const auto& turn = (**turns)[i];
    EXPECT_EQ(turn.sequence, static_cast<std::int64_t>(i + 1)) << "a room's sequence has no gap";
    stored[turn.turn_id] = turn.sequence;
  }
  for (const auto& [turn, sequence] : committed.turns) {
    const auto found = stored.find(turn);
    ASSERT_NE(found, stored.end()) << "turn " << turn << " was committed";
    EXPECT_EQ(found->second, sequence);
  }
}

TEST(SqliteKillTest, CommittedWritesSurviveTwentyKillsAtRandomPoints) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("quelmo-kill-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "store.db";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  // A kill at once (possibly while the schema is being created), right after the writer is
  // ready, or after up to 400 announced writes.
  std::uniform_int_distribution<int> point(-8, 400);
  Committed committed;
  for (int generation = 0; generation < 20; ++generation) {
    const int kill_after = std::max(point(random), -1);
    SCOPED_TRACE(fmt::format("generation {}, killed after {} announced writes", generation, kill_after));
    run_writer_and_kill(path, generation, kill_after, committed);
    check_after_kill(path, committed, generation > 0 || committed.ready);
    if (HasFatalFailure()) {
      break;
    }
  }
  RecordProperty("announced_writes", static_cast<int>(committed.lines));
  RecordProperty("announced_charge_total", static_cast<int>(committed.charged_total));
  EXPECT_GT(committed.charged_total, 0) << "the writers charged budgets before some kill";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace agent_storage::sqlite
