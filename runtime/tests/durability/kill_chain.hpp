#pragma once

// The durable run of the journal's kill test, shared by the test and the process it kills: a
// chain of 100 nodes n0 → n1 → … → n99 whose workers each return {"v": x + 1} for their input
// field x (n0 has none and returns {"v": 1}); the worker of every seventh node (n3, n10, …)
// fails its first call with a retryable error and succeeds on the retry a millisecond later.
// Every run of the setup starts with fresh call counts, so an uninterrupted run and a resumed
// one make the same attempts for each node they run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_harness.hpp"

namespace agent_runtime::test_support {

inline constexpr std::size_t kChainLength = 100;

inline std::string chain_node(std::size_t i) { return "n" + std::to_string(i); }

inline bool fails_first_call(std::size_t i) { return i % 7 == 3; }

inline agent_dag::test_support::RunSetup chain_run(std::string run_id) {
  using agent_dag::test_support::WorkerStep;
  agent_dag::test_support::RunSetup setup;
  std::vector<agent_dag::graph::DagNodeInfo> nodes;
  const WorkerStep step_up{WorkerStep::Compute{[](const agent_proto::Json& input) -> agent_dag::execution::WorkerResult {
    const auto x = input.is_object() && input.contains("x") ? input["x"].get<std::int64_t>() : std::int64_t{0};
    agent_proto::Json output = agent_proto::Json::object();
    output["v"] = x + 1;
    return output;
  }}};
  for (std::size_t i = 0; i < kChainLength; ++i) {
    auto node = i == 0 ? agent_dag::test_support::node(chain_node(i))
                       : agent_dag::test_support::node(chain_node(i), {{"x", chain_node(i - 1) + ".v"}});
    node.retry = agent_proto::RetryPolicy{2, 1, 1.0, std::nullopt};
    nodes.push_back(std::move(node));
    if (fails_first_call(i)) {
      setup.workers[chain_node(i)] = {
          WorkerStep{WorkerStep::Error{agent_dag::test_support::retryable_error("first call fails")}}, step_up};
    } else {
      setup.workers[chain_node(i)] = {step_up};
    }
  }
  setup.graph = agent_dag::test_support::graph_with(std::move(nodes), {});
  for (std::size_t i = 1; i < kChainLength; ++i) {
    if (!setup.graph.add_edge(chain_node(i - 1), chain_node(i), agent_dag::graph::DagEdgeInfo{})) {
      ADD_FAILURE() << "cannot link the chain";
    }
  }
  setup.run_id = std::move(run_id);
  setup.time_bound = std::chrono::seconds(60);
  return setup;
}

}  // namespace agent_runtime::test_support
