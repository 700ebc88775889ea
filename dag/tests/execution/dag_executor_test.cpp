#include "agent_dag/execution/dag_executor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_text.hpp"
#include "support/run_harness.hpp"

namespace agent_dag::execution {
namespace {

using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using test_support::graph_with;
using test_support::node;
using test_support::read_json;
using test_support::returns_json;
using test_support::RunSetup;
using Lines = std::vector<std::string>;

TEST(DagExecutorTest, RunsAChainToCompletion) {
  RunSetup setup;
  setup.graph = graph_with({node("a"), node("b", {{"x", "a.v"}})}, {{"a", "b"}});
  setup.input = read_json(R"({"seed":1})");
  setup.workers["a"] = returns_json(R"({"v":7})");
  setup.workers["b"] = test_support::echoes();
  setup.journal = true;
  const auto out = test_support::run_workflow(std::move(setup));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().text();
  EXPECT_EQ(test_support::event_texts(out.events),
            (Lines{R"({"dag_id":")" + out.run_id + R"(","type":"dag_started"})",
                   R"({"node":"a","type":"node_started"})",
                   R"({"node":"a","result":{"v":7},"type":"node_completed"})",
                   R"({"node":"b","type":"node_started"})",
                   R"({"node":"b","result":{"seed":1,"x":7},"type":"node_completed"})",
                   R"({"results":{"a":{"v":7},"b":{"seed":1,"x":7}},"type":"dag_completed"})"}));
  EXPECT_EQ(test_support::result_text(*out.result),
            R"({"cancelled_nodes":[],"node_attempt_counts":{"a":1,"b":1},"node_errors":{},)"
            R"("node_results":{"a":{"v":7},"b":{"seed":1,"x":7}},"skipped_nodes":[],"status":"completed",)"
            R"("total_cost":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0,"tokens_in":0,"tokens_out":0},)"
            R"("was_resumed":false})");
  EXPECT_EQ(test_support::journal_texts(out.journal),
            (Lines{"run dag_started", R"(dispatched a 1 {"seed":1})", R"(completed a 1 {"v":7})",
                   R"(dispatched b 1 {"seed":1,"x":7})", R"(completed b 1 {"seed":1,"x":7})", "run dag_completed"}));
}

}  // namespace
}  // namespace agent_dag::execution
