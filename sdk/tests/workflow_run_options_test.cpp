/*
 * Tests how WorkflowRunOptions writes itself into the parameters of a workflow run, first directly
 * through apply_to_params over a table of cases, then end to end through RuntimeClient against a
 * fake runtime. Each table case gives the options, the parameters before the call and the
 * parameters expected after it. The end-to-end test sends one run with options and one without
 * over the same fake, then checks the params of the recorded requests.
 */
#include "agent_sdk/client/workflow_run_options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_sdk/client/runtime_client.hpp"
#include "support/client_loop.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_stream_frames.hpp"

namespace agent_sdk::client {
namespace {

using agent_proto::Json;

// Reads a JSON text into a Binding through the protocol codec. A failed read fails the test but
// still returns an empty text binding, so the case table can be built in full.
agent_proto::Binding structured(const char* json) {
  auto binding = agent_proto::encoding::from_json<agent_proto::Binding>(Json::parse(json));
  EXPECT_TRUE(binding.has_value());
  return binding ? *binding : agent_proto::Binding(std::string());
}

TEST(WorkflowRunOptionsTest, EachOptionIsWrittenWithItsRecordsForm) {
  // Most cases start from these params, so "workers" and "input" must come through every call
  // untouched.
  const Json base = Json::parse(R"({"workers":["a"],"input":7})");
  struct Case {
    std::string name;
    WorkflowRunOptions options;
    Json params;
    // The parameters afterwards.
    Json expected;
  };
  std::vector<Case> cases;
  cases.push_back({"DefaultsAddNoKey", {}, base, base});
  {
    // Empty orchestrator and dag_id texts count as unset and add no key.
    WorkflowRunOptions empty_texts;
    empty_texts.orchestrator = "";
    empty_texts.dag_id = "";
    cases.push_back({"EmptyOrchestratorAndDagIdAreNotWritten", empty_texts, base, base});
  }
  {
    // Unlike every other option, orchestrator and dag_id land at the top level of the params, not
    // under "options".
    WorkflowRunOptions top;
    top.orchestrator = "planner";
    top.dag_id = "dag-1";
    Json expected = base;
    expected["orchestrator"] = "planner";
    expected["dag_id"] = "dag-1";
    cases.push_back({"OrchestratorAndDagIdAtTheTopLevel", top, base, expected});
  }
  {
    WorkflowRunOptions parallel;
    parallel.max_parallel = 3;
    Json expected = base;
    expected["options"] = Json::parse(R"({"max_parallel":3})");
    cases.push_back({"OnlyMaxParallel", parallel, base, expected});
  }
  {
    WorkflowRunOptions bindings;
    bindings.binding_overrides["b"]["text"] = agent_proto::Binding(std::string("$.a.output"));
    // An empty text binding is still written, as "".
    bindings.binding_overrides["b"]["empty"] = agent_proto::Binding(std::string());
    bindings.binding_overrides["c"]["field"] = structured(R"({"type":"input","field":"x","note":1})");
    Json expected = base;
    // The "note" member passed to structured() does not appear in the written binding.
    expected["options"] = Json::parse(
        R"({"binding_overrides":{"b":{"empty":"","text":"$.a.output"},"c":{"field":{"field":"x","type":"input"}}}})");
    cases.push_back({"TextAndStructuredBindingOverrides", bindings, base, expected});
  }
  {
    WorkflowRunOptions all;
    all.node_overrides["a"].model = "m";
    all.node_overrides["a"].timeout_ms = 5;
    // A node override with no field set is still written, as an empty object.
    all.node_overrides["b"] = {};
    all.loop_configs.push_back(agent_proto::LoopConfig{{"a", "b"}, "x > 1", 3, agent_proto::OnMaxIterations::fail});
    all.skip_policies["b"] = agent_proto::SkipPolicy::use_default;
    // The largest 64-bit unsigned value must survive the write without loss, and max_parallel 0
    // must still be written rather than treated as unset.
    all.dag_timeout_ms = 18446744073709551615ULL;
    all.max_parallel = 0;
    Json params = base;
    // Any option being set replaces the whole old "options" object, so "stale" must be gone
    // afterwards.
    params["options"] = Json::parse(R"({"stale":true})");
    Json expected = base;
    expected["options"] = Json::parse(R"({"node_overrides":{"a":{"model":"m","timeout_ms":5},"b":{}},
        "loop_configs":[{"between":["a","b"],"condition":"x > 1","max_iterations":3,"on_max":"fail"}],
        "skip_policies":{"b":"use_default"},"dag_timeout_ms":18446744073709551615,"max_parallel":0})");
    cases.push_back({"EveryRunOptionReplacesAnOldOptionsObject", all, params, expected});
  }
  {
    Json params = base;
    params["options"] = Json::parse(R"({"kept":true})");
    cases.push_back({"NoOptionLeavesAnOldOptionsObject", {}, params, params});
  }
  {
    WorkflowRunOptions some;
    some.dag_id = "d";
    some.max_parallel = 1;
    // Params that are not an object (array, null, string, number) stay as they are even with
    // options set. Each case name carries the dumped value so the traces stay apart.
    for (const Json& odd : {Json::array({1}), Json(), Json("text"), Json(5)}) {
      cases.push_back({"ParametersThatAreNoObject" + agent_proto::json::dump(odd), some, odd, odd});
    }
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = c.params;
    c.options.apply_to_params(params);
    EXPECT_EQ(params, c.expected);
  }
}

// Connects and runs with options. A failed connect becomes the result. The empty worker name must
// be sent as given.
agent_async::Task<RequestResult> plain_run(std::string target, WorkflowRunOptions options) {
  auto client = co_await RuntimeClient::connect(target);
  if (!client) co_return std::unexpected(std::move(client).error());
  std::vector<std::string> workers{"a", ""};
  co_return co_await client->run_workflow_with_options(std::move(workers), Json(7), std::move(options));
}

// Runs through run_workflow without options, whose params must carry only "workers" and "input".
agent_async::Task<RequestResult> default_run(std::string target) {
  auto client = co_await RuntimeClient::connect(target);
  if (!client) co_return std::unexpected(std::move(client).error());
  std::vector<std::string> workers{"a"};
  co_return co_await client->run_workflow(std::move(workers), Json::parse(R"({"q":[1]})"));
}

TEST(WorkflowRunOptionsTest, APlainRunSendsTheWorkersTheInputAndTheOptions) {
  const Json result = Json::parse(R"({"status":"completed","node_results":{}})");
  test_support::FakeRuntime fake(test_support::canned_answers({{"workflow.run", result}}));
  test_support::ClientLoop loop;
  WorkflowRunOptions options;
  options.orchestrator = "planner";
  options.dag_timeout_ms = 100;
  auto with_options = loop.run(plain_run(fake.socket_path().string(), options));
  auto plain = loop.run(default_run(fake.socket_path().string()));
  // Both coroutines must have finished on the loop before their request results are looked at.
  ASSERT_TRUE(with_options && plain);
  ASSERT_TRUE(with_options->has_value()) << with_options->error().text();
  ASSERT_TRUE(plain->has_value()) << plain->error().text();
  EXPECT_EQ(**with_options, result);
  const auto received = fake.received();
  // The fake records four frames, two per run, and the workflow.run request is the second of each
  // pair.
  ASSERT_EQ(received.size(), 4U);
  EXPECT_EQ(test_support::method_of(received[1]), "workflow.run");
  EXPECT_EQ(test_support::params_of(received[1]),
            Json::parse(R"({"workers":["a",""],"input":7,"orchestrator":"planner","options":{"dag_timeout_ms":100}})"));
  EXPECT_EQ(test_support::params_of(received[3]), Json::parse(R"({"workers":["a"],"input":{"q":[1]}})"));
}

}  // namespace
}  // namespace agent_sdk::client
