// A durable run killed with SIGKILL at a random point resumes from what its journal committed:
// ten times over one SQLite file, a process runs the 100-node chain with its journal on and is
// killed after a random number of committed completions. Each time the seed read from the file
// holds exactly the nodes whose "completed" rows were committed, and a run seeded from it calls
// only the other nodes' workers and ends with the outputs of an uninterrupted run and the attempt
// counts carried over; its own rows follow the earlier ones, so the run's row ends "completed"
// and a seed read afterwards holds every node.

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/durability/resume_seed.hpp"
#include "agent_runtime/durability/storage_journal.hpp"
#include "durability/kill_chain.hpp"
#include "support/killed_child.hpp"
#include "support/run_task.hpp"
#include "support/test_databases.hpp"

extern char** environ;

namespace agent_runtime::durability {
namespace {

using test_support::chain_node;
using test_support::chain_run;
using test_support::kChainLength;
using test_support::run_task;

// Starts the run `run_id` on `path` in a process of its own, kills it with SIGKILL once it has
// announced `kill_after` committed completions, reads its announcements until its output ends
// and reaps it. Returns the announced nodes.
std::set<std::string> run_and_kill(const std::filesystem::path& path, const std::string& run_id,
                                   std::size_t kill_after) {
  std::set<std::string> announced;
  const auto child = agent_storage::test_support::run_until_killed(
      {QUELMO_JOURNAL_KILL_RUN, path.string(), run_id}, kill_after == 0, [&](std::string_view line) {
        constexpr std::string_view kPrefix = "completed ";
        if (!line.starts_with(kPrefix)) {
          ADD_FAILURE() << "unexpected line from the run: " << line;
          return false;
        }
        announced.insert(std::string(line.substr(kPrefix.size())));
        return announced.size() >= kill_after;
      });
  EXPECT_TRUE(child.killed_by_sigkill()) << "the run ended by itself with status " << child.wait_status;
  return announced;
}

TEST(JournalKillTest, AKilledRunResumesFromExactlyItsCommittedCompletions) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-journal-kill-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::filesystem::path file = dir / "journal.db";
  auto blocking = std::make_shared<agent_async::BlockingPool>(2);

  const auto uninterrupted = agent_dag::test_support::run_workflow(chain_run("baseline"));
  ASSERT_TRUE(uninterrupted.finished && uninterrupted.result.has_value());
  ASSERT_EQ(uninterrupted.result->status, agent_proto::DagStatus::completed);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 10; ++round) {
    const std::string run_id = "killed-" + std::to_string(round);
    SCOPED_TRACE(run_id);
    {
      auto store = test_support::open_migrated("sqlite:" + file.string(), blocking);
      ASSERT_NE(store, nullptr);
      agent_storage::dag_runs::CreateDagRunRequest request{run_id, "default", R"({"workers":["n0"]})", std::nullopt};
      auto created = run_task(store->create_dag_run(std::move(request)));
      ASSERT_TRUE(created && created->has_value());
    }
    const std::size_t kill_after = std::uniform_int_distribution<std::size_t>(0, kChainLength - 10)(random);
    const std::set<std::string> announced = run_and_kill(file, run_id, kill_after);
    ASSERT_GE(announced.size(), kill_after);

    // As a restarted runtime finds the file.
    auto store = test_support::open_migrated("sqlite:" + file.string(), blocking);
    ASSERT_NE(store, nullptr);
    auto events = run_task(store->list_dag_node_events(run_id));
    ASSERT_TRUE(events && events->has_value());
    const ResumeSeed seed_of_run = build_resume_seed(**events);

    // The chain completes in order, so the committed completions are n0 … n(k-1). The process
    // may have died after a commit and before announcing it: one node more than announced.
    const std::size_t seeded = seed_of_run.node_results.size();
    EXPECT_TRUE(seeded == announced.size() || seeded == announced.size() + 1)
        << seeded << " seeded, " << announced.size() << " announced";
    for (std::size_t i = 0; i < kChainLength; ++i) {
      const std::string name = chain_node(i);
      const bool in_seed = seed_of_run.node_results.contains(name);
      EXPECT_EQ(in_seed, i < seeded) << name;
      if (i < announced.size()) {
        EXPECT_TRUE(announced.contains(name)) << name;
      }
      if (in_seed) {
        EXPECT_EQ(seed_of_run.node_results.at(name), uninterrupted.result->node_results.at(name)) << name;
      }
    }

    auto setup = chain_run(run_id);
    setup.seeded_results = seed_of_run.node_results;
    setup.seeded_attempt_counts = seed_of_run.attempt_counts;
    setup.own_journal = journal_for_run(store, run_id, true, 1 << 20);
    const auto resumed = agent_dag::test_support::run_workflow(std::move(setup));
    ASSERT_TRUE(resumed.finished && resumed.result.has_value());
    EXPECT_EQ(resumed.result->status, agent_proto::DagStatus::completed);
    EXPECT_TRUE(resumed.result->was_resumed);
    EXPECT_EQ(resumed.result->node_results, uninterrupted.result->node_results);
    // Attempts carry over: a seeded node keeps its count, and a node that was dispatched but had
    // not completed counts that dispatch before the attempts of the resumed run.
    std::map<std::string, std::uint32_t> expected_attempts = uninterrupted.result->node_attempt_counts;
    for (const auto& [name, count] : seed_of_run.attempt_counts) {
      if (!seed_of_run.node_results.contains(name)) expected_attempts[name] += count;
    }
    EXPECT_EQ(resumed.result->node_attempt_counts, expected_attempts);
    std::vector<std::string> expected_calls;
    for (std::size_t i = seeded; i < kChainLength; ++i) {
      expected_calls.push_back(chain_node(i));
      if (test_support::fails_first_call(i)) expected_calls.push_back(chain_node(i));
    }
    EXPECT_EQ(agent_dag::test_support::called_workers(resumed.calls), expected_calls);

    auto row = run_task(store->get_dag_run(run_id));
    ASSERT_TRUE(row && row->has_value() && row->value());
    EXPECT_EQ((**row)->status, agent_storage::dag_runs::DagRunStatus::Completed);
    auto all_events = run_task(store->list_dag_node_events(run_id));
    ASSERT_TRUE(all_events && all_events->has_value());
    EXPECT_EQ(build_resume_seed(**all_events).node_results, uninterrupted.result->node_results);
  }
  blocking.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace agent_runtime::durability
